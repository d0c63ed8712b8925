# Helpers that give every library and test of the project the same shape.

# A test executable beside the code it tests. Each test case becomes its own
# CTest entry, so every case runs in its own process (and machine root).
#
# The tests' own code only sets up and checks; the code under test is the
# libraries', built as the build type says. So the test sources are compiled
# without optimisation, which more than halves their compile time.
function(project_add_tests name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} platform_testing GTest::gtest)
  target_compile_options(${name} PRIVATE -O0)
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300)
endfunction()
