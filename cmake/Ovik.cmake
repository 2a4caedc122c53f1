# Shared settings for the project's own targets.

find_package(PkgConfig REQUIRED)

# Warnings are errors in our own code only; third-party headers come in as SYSTEM.
function(ovik_defaults target)
  # No symbol of ours is interposed (the module exports only its entry): calls within a
  # library stay direct and inlinable, as without position-independent code.
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wimplicit-fallthrough -Werror
    -fno-semantic-interposition)
  target_include_directories(${target} PUBLIC "${PROJECT_SOURCE_DIR}/src")
endfunction()

# ovik_library(name SOURCES ... [DEPS ...])
function(ovik_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  ovik_defaults(${name})
  if(A_DEPS)
    target_link_libraries(${name} PUBLIC ${A_DEPS})
  endif()
endfunction()

if(OVIK_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

# ovik_test(name LABEL unit|integration|e2e|windows SOURCES ... [DEPS ...])
# One GoogleTest executable; each case is its own CTest test carrying the label.
function(ovik_test name)
  cmake_parse_arguments(A "" "LABEL;TIMEOUT" "SOURCES;DEPS" ${ARGN})
  if(NOT OVIK_BUILD_TESTS)
    return()
  endif()
  if(NOT A_LABEL)
    set(A_LABEL unit)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  add_executable(${name} ${A_SOURCES})
  ovik_defaults(${name})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  # The program under Xvfb waits for its own window and page: it runs alone, so that
  # a loaded machine does not starve it.
  set(serial FALSE)
  if(A_LABEL STREQUAL "e2e")
    set(serial TRUE)
  endif()
  gtest_discover_tests(${name}
    PROPERTIES LABELS ${A_LABEL} TIMEOUT ${A_TIMEOUT} RUN_SERIAL ${serial}
    DISCOVERY_TIMEOUT 60)
endfunction()

# ovik_fuzzer(name SOURCES ... [DEPS ...]) -- built by the "fuzz" preset only.
# The seeds/ folder beside it is its starting corpus and a test (label fuzz): every
# seed run once, as libFuzzer does with files named on its command line, so a seed that
# crashes or trips a sanitizer fails the suite.
function(ovik_fuzzer name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT OVIK_FUZZ)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  ovik_defaults(${name})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  file(GLOB seeds CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/seeds/*")
  if(NOT seeds)
    message(FATAL_ERROR "${name}: no seed files in ${CMAKE_CURRENT_SOURCE_DIR}/seeds")
  endif()
  add_test(NAME ${name}_seeds COMMAND ${name} ${seeds})
  # UndefinedBehaviorSanitizer only reports and goes on unless told to stop.
  set_tests_properties(${name}_seeds PROPERTIES LABELS fuzz TIMEOUT 300
    ENVIRONMENT "UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1")
endfunction()

# ovik_bench(name SOURCES ... [DEPS ...]) -- Google Benchmark; prints figures, never a test.
function(ovik_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT OVIK_BUILD_BENCH)
    return()
  endif()
  find_package(benchmark REQUIRED)
  add_executable(${name} ${A_SOURCES})
  ovik_defaults(${name})
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark)
endfunction()
