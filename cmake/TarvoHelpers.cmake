# Shared build helpers.

# Warnings for the project's own code (not for generated code).
function(tarvo_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wno-unused-parameter)
endfunction()

# tarvo_layer_headers(TARGET LAYER)
# Headers are included as "<layer>/X.hpp". A target's include root holds its own layer's folder and
# nothing else (a folder of the build tree with one link to src/<layer>); the roots of the layers below
# reach it through what it links. So a layer that includes a header of a layer above it, or of one it
# does not link, fails to build.
function(tarvo_layer_headers target layer)
  set(root ${CMAKE_BINARY_DIR}/include/${layer})
  if(NOT IS_SYMLINK ${root}/${layer})
    file(MAKE_DIRECTORY ${root})
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/src/${layer} ${root}/${layer} SYMBOLIC)
  endif()
  target_include_directories(${target} PUBLIC ${root})
endfunction()

# tarvo_add_gtest(NAME SOURCES ... LIBS ... LABELS ... [TIMEOUT s])
# One GoogleTest executable, its cases discovered into CTest with the given labels.
function(tarvo_add_gtest name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT TARVO_TESTS)
    return()
  endif()
  find_package(GTest REQUIRED)
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  tarvo_warnings(${name})
  # What every test that starts programs shares (TestProcess.hpp).
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/common)
  # CMake 3.25 passes only one ENVIRONMENT entry through test discovery, so the source tree reaches the
  # tests as a compiled-in default (the Makefile also exports TARVO_SOURCE_DIR).
  target_compile_definitions(${name} PRIVATE TARVO_SOURCE_DIR_DEFAULT="${CMAKE_SOURCE_DIR}")
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  include(GoogleTest)
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT}
               ENVIRONMENT "TARVO_BIN_DIR=${CMAKE_BINARY_DIR}/bin"
    DISCOVERY_TIMEOUT 60)
endfunction()

# tarvo_add_fuzzer(NAME SOURCES ... LIBS ... [SECONDS n])
# A libFuzzer target, built only with TARVO_FUZZ (clang); CTest runs it for a bounded time
# under the label "fuzz" with AddressSanitizer and UndefinedBehaviorSanitizer.
function(tarvo_add_fuzzer name)
  cmake_parse_arguments(F "" "SECONDS" "SOURCES;LIBS" ${ARGN})
  if(NOT TARVO_FUZZ)
    return()
  endif()
  if(NOT F_SECONDS)
    set(F_SECONDS ${TARVO_FUZZ_SECONDS})
  endif()
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set(corpus ${CMAKE_BINARY_DIR}/fuzz-corpus/${name})
  file(MAKE_DIRECTORY ${corpus})
  set(seeds ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name})
  set(seed_arg "")
  if(EXISTS ${seeds})
    set(seed_arg ${seeds})
  endif()
  math(EXPR timeout "${F_SECONDS} + 120")
  add_test(NAME fuzz.${name}
    COMMAND ${name} -max_total_time=${F_SECONDS} -seed=${TARVO_FUZZ_SEED} -timeout=10 -rss_limit_mb=2048
            -print_final_stats=1 ${corpus} ${seed_arg})
  set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz TIMEOUT ${timeout})
endfunction()

# tarvo_add_bench(NAME SOURCES ... LIBS ...)
# A benchmark executable in <build>/bin; `make bench` runs every one of them.
function(tarvo_add_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT TARVO_BENCH)
    return()
  endif()
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} Threads::Threads)
  tarvo_warnings(${name})
  set_property(GLOBAL APPEND PROPERTY TARVO_BENCHMARKS ${name})
endfunction()
