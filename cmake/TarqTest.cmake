include(GoogleTest)

# tarq_test(NAME SOURCES... [LIBS libs...]): one GoogleTest executable per behaviour area.
function(tarq_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE tarq-build-flags GTest::gtest_main ${ARG_LIBS})
  target_compile_definitions(${name} PRIVATE
    TARQ_CLI_PATH="$<TARGET_FILE:tarq-cli>"
    TARQ_SRV_PATH="$<TARGET_FILE:tarq-srv>")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60)
endfunction()
