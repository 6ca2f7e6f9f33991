# Writes tarq-host's man page from what `tarq-host --help` prints, kept as
# it is laid out (no fill), so that the page says exactly what the help says.
#   cmake -DHOST=tarq-host -DVERSION=x.y.z -DOUTPUT=tarq-host.1 -P ManPage.cmake
execute_process(COMMAND ${HOST} --help OUTPUT_VARIABLE help RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR help STREQUAL "")
  message(FATAL_ERROR "${HOST} --help gave exit status ${status} and printed: ${help}")
endif()

# roff: a backslash is \e, a minus that must stay a minus is \-, and a line
# starting with . or ' would be a request.
string(REPLACE "\\" "\\e" help "${help}")
string(REPLACE "-" "\\-" help "${help}")
string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" help "${help}")
if(NOT help MATCHES "\n$")
  string(APPEND help "\n")
endif()

file(WRITE ${OUTPUT}.new
".TH TARQ\\-HOST 1 \"\" \"tarq ${VERSION}\" \"User Commands\"
.nh
.SH NAME
tarq\\-host \\- run tarq tasks on this machine or a Slurm cluster, and draw their results
.SH SYNOPSIS AND OPTIONS
.nf
${help}.fi
.SH SEE ALSO
The README and its docs/ folder, installed in PREFIX/share/doc/tarq/
(/usr/share/doc/tarq/ from the Debian package).
")
file(RENAME ${OUTPUT}.new ${OUTPUT})
