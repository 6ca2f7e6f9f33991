include(GoogleTest)

# tarq_test(NAME SOURCES... [LIBS libs...] [DEFINITIONS defs...] [PROPERTIES prop value...] [PREFIX text]):
# one GoogleTest executable per behaviour area, given the paths of the built
# programs and of the host's test workers; PROPERTIES are set on each of its
# tests, whose ctest names start with PREFIX.
function(tarq_test name)
  cmake_parse_arguments(ARG "" "PREFIX" "SOURCES;LIBS;DEFINITIONS;PROPERTIES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE tarq-build-flags GTest::gtest_main ${ARG_LIBS})
  target_compile_definitions(${name} PRIVATE
    TARQ_CLI_PATH="$<TARGET_FILE:tarq-cli>"
    TARQ_BATCH_PATH="$<TARGET_FILE:tarq-batch>"
    TARQ_SRV_PATH="$<TARGET_FILE:tarq-srv>"
    TARQ_HOST_PATH="$<TARGET_FILE:tarq-host>"
    TARQ_HOST_TESTS_DIR="${PROJECT_SOURCE_DIR}/host/tests"
    ${ARG_DEFINITIONS})
  if(ARG_PROPERTIES)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_PREFIX "${ARG_PREFIX}" PROPERTIES ${ARG_PROPERTIES})
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60)
  endif()
endfunction()
