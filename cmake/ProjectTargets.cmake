# Helpers that give every library and test of the project the same shape.

# A test executable beside the code it tests. Each test case becomes its own
# CTest entry, so every case runs in its own process (and machine root).
#
# The tests' own code only sets up and checks; the code under test is the
# libraries', built as the build type says. So the test sources are compiled
# without optimisation, which more than halves their compile time.
#
# ENVIRONMENT (optional) is one NAME=value that every case gets.
function(project_add_tests name)
  cmake_parse_arguments(T "" "ENVIRONMENT" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} platform_testing GTest::gtest)
  target_compile_options(${name} PRIVATE -O0)
  # A test file is mostly GoogleTest's and the framework's headers: twice
  # the libraries' batch reads them half as often.
  set_target_properties(${name} PROPERTIES UNITY_BUILD_BATCH_SIZE 16)
  if(T_ENVIRONMENT)
    gtest_discover_tests(${name}
      DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT 300 ENVIRONMENT "${T_ENVIRONMENT}")
  else()
    gtest_discover_tests(${name}
      DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT 300)
  endif()
endfunction()

# A libFuzzer target beside the code it reads: SOURCE defines
# LLVMFuzzerTestOneInput (and LLVMFuzzerInitialize when it needs one),
# CORPUS is the folder of its seeds and of every input that once failed,
# kept as regression cases.
# - In the normal and sanitizer builds the target links a driver without
#   libFuzzer (DRIVER, or the shared one in platform/testing), and CTest runs
#   it over the corpus and a fixed number of deterministic mutations.
# - In the fuzz build (FUZZ=ON, clang) it links libFuzzer; scripts/test runs
#   each one for a bounded time. The build lists every target with its
#   corpus in fuzz-targets.txt, and the target fuzz_targets builds them all.
function(project_add_fuzz_target name)
  cmake_parse_arguments(F "" "SOURCE;DRIVER;CORPUS;ITERATIONS" "LIBS;DEPENDS" ${ARGN})
  if(NOT F_ITERATIONS)
    set(F_ITERATIONS 20000)
  endif()
  set(corpus "")
  if(F_CORPUS)
    set(corpus "${CMAKE_CURRENT_SOURCE_DIR}/${F_CORPUS}")
  endif()
  if(FUZZ)
    add_executable(${name} ${F_SOURCE})
    target_link_libraries(${name} PRIVATE ${F_LIBS})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    if(F_DEPENDS)
      add_dependencies(${name} ${F_DEPENDS})
    endif()
    add_dependencies(fuzz_targets ${name})
    # One line each, no blank at its end (xargs would join the next line).
    if(corpus)
      file(APPEND "${CMAKE_BINARY_DIR}/fuzz-targets.txt" "${name} ${corpus}\n")
    else()
      file(APPEND "${CMAKE_BINARY_DIR}/fuzz-targets.txt" "${name}\n")
    endif()
    return()
  endif()
  if(F_DRIVER)
    add_executable(${name} ${F_SOURCE} ${F_DRIVER})
    target_link_libraries(${name} PRIVATE ${F_LIBS})
    add_test(NAME ${name} COMMAND ${name} ${F_ITERATIONS} ${corpus})
  else()
    add_executable(${name} ${F_SOURCE})
    target_link_libraries(${name} PRIVATE ${F_LIBS} fuzz_driver)
    add_test(NAME ${name} COMMAND ${name} ${F_ITERATIONS} ${corpus})
  endif()
  if(F_DEPENDS)
    add_dependencies(${name} ${F_DEPENDS})
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT 300)
endfunction()
