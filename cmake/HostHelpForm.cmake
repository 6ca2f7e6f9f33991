# Writes one of tarq-host's descriptions of itself, made from its command
# table: `tarq-host help --man` (the man page) or `help --bash-completion`.
#   cmake -DHOST=tarq-host -DFORM=man -DOUTPUT=tarq-host.1 -P HostHelpForm.cmake
execute_process(COMMAND ${HOST} help --${FORM} OUTPUT_VARIABLE text RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR text STREQUAL "")
  message(FATAL_ERROR "${HOST} help --${FORM} gave exit status ${status} and printed: ${text}")
endif()
file(WRITE ${OUTPUT}.new "${text}")
file(RENAME ${OUTPUT}.new ${OUTPUT})
