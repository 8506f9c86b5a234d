# Shared build rules: warnings, sanitizers, the install layout of the build
# tree, and small helpers for tests and fuzz targets.

add_compile_options(-Wall -Wextra)

# lld links the many test programs several times faster than the default
# linker; any build without it still links with the default one.
include(CheckLinkerFlag)
check_linker_flag(CXX "-fuse-ld=lld" TULVANE_HAVE_LLD)
if(TULVANE_HAVE_LLD)
  add_link_options(-fuse-ld=lld)
endif()

# TULVANE_SANITIZE: ON for AddressSanitizer and UBSan, "thread" for
# ThreadSanitizer (which excludes the other two); any sanitizer counts as
# true in the checks below.
set(TULVANE_TSAN OFF)
if(TULVANE_SANITIZE STREQUAL "thread")
  set(TULVANE_TSAN ON)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(TULVANE_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# The build tree mirrors a server install, so the modules find each other
# exactly as they would on a real server:
#   lib/                                  server library directory ("q7r.server.libdir")
#   lib/axd-modules/                      server modules directory
#   lib/axd-modules/tulvane/              infrastructure modules
#   lib/axd-modules/tulvane/tvtools/      tool plug-ins
#   lib/axd-modules/tulvane/{config,res}/ configuration and resources
set(TULVANE_LIB_DIR     ${CMAKE_BINARY_DIR}/lib)
set(TULVANE_MODULES_DIR ${TULVANE_LIB_DIR}/axd-modules)
set(TULVANE_INFRA_DIR   ${TULVANE_MODULES_DIR}/tulvane)
set(TULVANE_TOOLS_DIR   ${TULVANE_INFRA_DIR}/tvtools)
set(TULVANE_CONFIG_DIR  ${TULVANE_INFRA_DIR}/config)
set(TULVANE_RES_DIR     ${TULVANE_INFRA_DIR}/res)
set(CMAKE_LIBRARY_OUTPUT_DIRECTORY ${TULVANE_LIB_DIR})
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
file(MAKE_DIRECTORY ${TULVANE_TOOLS_DIR} ${TULVANE_CONFIG_DIR} ${TULVANE_RES_DIR})

# Put a shared library where the host expects it: PLATFORM (lib/), MODULES
# (lib/axd-modules), INFRA (lib/axd-modules/tulvane), TOOLS (…/tvtools).
function(tulvane_place target where)
  if(where STREQUAL "PLATFORM")
    set(dir ${TULVANE_LIB_DIR})
  elseif(where STREQUAL "MODULES")
    set(dir ${TULVANE_MODULES_DIR})
  elseif(where STREQUAL "INFRA")
    set(dir ${TULVANE_INFRA_DIR})
  elseif(where STREQUAL "TOOLS")
    set(dir ${TULVANE_TOOLS_DIR})
  else()
    message(FATAL_ERROR "tulvane_place: unknown place ${where}")
  endif()
  set_target_properties(${target} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${dir}
                                             BUILD_RPATH "${TULVANE_LIB_DIR}")
  # A library placed for a test is no part of the server.
  if(NOT CMAKE_CURRENT_SOURCE_DIR MATCHES "/test(/|$)")
    tulvane_server_part(${target})
  endif()
endfunction()

# tulvane_server_part(target...): what a running server needs (the libraries
# it loads, its configuration and resource files), built by the "server"
# target that scripts/run.sh builds, without the tests and benchmarks.
function(tulvane_server_part)
  set_property(GLOBAL APPEND PROPERTY TULVANE_SERVER_PARTS ${ARGN})
endfunction()

# The standard headers that the libraries include most, for a precompiled
# header of them (tulvane_std_pch, and GCC's libraries: cmake/LibPch.cmake).
set(TULVANE_STD_PCH_HEADERS
  <algorithm> <atomic> <cerrno> <chrono> <condition_variable> <cstdarg> <cstddef>
  <cstdint> <cstdio> <cstdlib> <cstring> <ctime> <filesystem> <functional> <map>
  <memory> <mutex> <new> <optional> <set> <string> <string_view> <thread>
  <unordered_map> <utility> <vector>)

# tulvane_std_pch(target): TARGET's units (all C++) start from the standard
# headers precompiled, for a second copy of a library's sources (one compiled
# with other flags): the library itself compiles each batch's first source
# with nothing before it, which the alone check (scripts/check_alone.py)
# counts on, so it takes no precompiled header.
function(tulvane_std_pch target)
  target_precompile_headers(${target} PRIVATE ${TULVANE_STD_PCH_HEADERS})
endfunction()

# tulvane_hot_path(target): TARGET runs under every test's servers and
# tools (the directory store and core). In a debug build it is still
# compiled with -O1: at -O0 its standard containers and the sanitizers'
# checks around them took most of the sanitized tests' CPU. Line tables and
# every sanitizer check stay; the other builds keep their own level.
function(tulvane_hot_path target)
  target_compile_options(${target} PRIVATE $<$<CONFIG:Debug>:-O1>)
endfunction()

if(TULVANE_TESTS)
  enable_testing()
  find_package(GTest REQUIRED)
  # GoogleTest's header and the standard headers that tests use most take
  # longer to parse than many a test file takes to compile: one precompiled
  # header, made once here, serves every test program (tulvane_test). It is
  # made with the flags of a test program (position-independent executable
  # code, and the preset's test flags), since both compilers take a
  # precompiled header only into a unit compiled alike (GCC parses the header
  # instead, with a warning, where the flags differ).
  add_library(tulvane_test_pch OBJECT ${CMAKE_CURRENT_LIST_DIR}/test_pch.cpp)
  set_target_properties(tulvane_test_pch PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  target_compile_options(tulvane_test_pch PRIVATE -fPIE)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # Without its build time inside, the header hashes alike in every build,
    # so ccache can reuse the units compiled with it.
    target_compile_options(tulvane_test_pch PRIVATE -Xclang -fno-pch-timestamp)
  endif()
  if(TULVANE_TEST_FLAGS)
    separate_arguments(test_flags UNIX_COMMAND "${TULVANE_TEST_FLAGS}")
    target_compile_options(tulvane_test_pch PRIVATE ${test_flags})
  endif()
  target_link_libraries(tulvane_test_pch PRIVATE GTest::gtest)
  target_precompile_headers(tulvane_test_pch PRIVATE
    <gtest/gtest.h> <algorithm> <atomic> <chrono> <condition_variable> <filesystem>
    <fstream> <functional> <future> <map> <memory> <mutex> <set> <sstream> <string>
    <thread> <vector>)
  # ccache takes a unit compiled with a precompiled header only when told
  # that the header's defines and time macros may stand as they are; told
  # here, for this build's compiles alone.
  if(CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache")
    set(CMAKE_CXX_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env
        CCACHE_SLOPPINESS=pch_defines,time_macros ${CMAKE_CXX_COMPILER_LAUNCHER})
  endif()
endif()

include(${CMAKE_CURRENT_LIST_DIR}/TestCosts.cmake)

# tulvane_test_cost(test props_var): PROPS_VAR's COST replaced by the one the
# table of measured costs gives TEST, if it names it.
function(tulvane_test_cost test props_var)
  set(props ${${props_var}})
  foreach(entry IN LISTS TULVANE_TEST_COSTS)
    if(entry MATCHES "^(.*)=([0-9]+)$" AND CMAKE_MATCH_1 STREQUAL test)
      list(FIND props COST at)
      if(at GREATER -1)
        math(EXPR at "${at} + 1")
        list(REMOVE_AT props ${at})
        list(INSERT props ${at} ${CMAKE_MATCH_2})
      else()
        list(APPEND props COST ${CMAKE_MATCH_2})
      endif()
    endif()
  endforeach()
  set(${props_var} ${props} PARENT_SCOPE)
endfunction()

# tulvane_test_costs(test...): the table's costs, for tests of this folder
# added with add_test itself (tulvane_test looks its own up).
function(tulvane_test_costs)
  foreach(test IN LISTS ARGN)
    if(TEST "${test}")
      set(props "")
      tulvane_test_cost("${test}" props)
      if(props)
        set_tests_properties("${test}" PROPERTIES ${props})
      endif()
    endif()
  endforeach()
endfunction()

# What every test runs with (and the servers it starts inherit): the build
# directory, the folder of sample networks built once per configuration and
# copied into each new one (platform/tree/dirclient/src/sample_cache.h), and
# the sanitizers' options.
set(TULVANE_TEST_ENVIRONMENT
    "TULVANE_BUILD_DIR=${CMAKE_BINARY_DIR}"
    "TREE_SAMPLE_CACHE_DIR=${CMAKE_BINARY_DIR}/test-cache/sample-networks")
set(TULVANE_TEST_ENVIRONMENT_MODIFICATION "")
set(TULVANE_ASAN_OPTIONS "")
if(TULVANE_SANITIZE AND NOT TULVANE_TSAN)
  # The sanitizer runtime's tracking of dynamically allocated TLS blocks
  # (those of libraries loaded at run time, such as the TLS library that the
  # HTTP stack pulls in) guesses a block's bounds from a header that the C
  # library no longer writes; when a block happens to sit where that header
  # would be, the leak check at exit reads garbage bounds and crashes. The
  # blocks are ordinary heap blocks, which the leak check still reaches
  # through the thread's block table.
  # Three things cost CPU and check nothing: the fill of each new block
  # with a marker byte; 30 frames of the allocating and the freeing call
  # stack kept per block (10 still name the code at fault); and the
  # allocator's handing of its free memory back to the system every few
  # seconds, which later allocations then fault in again (a third of a
  # store test's page faults), where the quarantine alone decides when
  # freed memory is used again. Every check (overflow, use after free,
  # leaks, double and mismatched frees) stays on.
  # The server carries the same options as its defaults (tulvane_sanitizer_defaults).
  set(TULVANE_ASAN_OPTIONS "intercept_tls_get_addr=0:max_malloc_fill_size=0:malloc_context_size=10:allocator_release_to_os_interval_ms=-1")
  list(APPEND TULVANE_TEST_ENVIRONMENT_MODIFICATION "ASAN_OPTIONS=set:${TULVANE_ASAN_OPTIONS}")
endif()

# tulvane_sanitizer_defaults(target): a sanitized program that is started
# outside the tests too (the server, by a script, a client's test or by hand)
# takes the tests' sanitizer options as its own defaults, so that its leak
# check at exit is as sound however it is started; ASAN_OPTIONS still come on
# top of them.
function(tulvane_sanitizer_defaults target)
  if(TULVANE_ASAN_OPTIONS)
    target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/sanitizer_defaults.cpp)
    set_source_files_properties(${PROJECT_SOURCE_DIR}/cmake/sanitizer_defaults.cpp PROPERTIES
      COMPILE_DEFINITIONS "TULVANE_ASAN_OPTIONS=\"${TULVANE_ASAN_OPTIONS}\""
      SKIP_UNITY_BUILD_INCLUSION ON)
  endif()
endfunction()

# tulvane_test_environment(test ...): gives tests added with add_test (a
# script that starts a server, a fuzz run) the environment tulvane_test gives
# its programs, so that what they start runs as in every other test.
function(tulvane_test_environment)
  foreach(test IN LISTS ARGN)
    set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT ${TULVANE_TEST_ENVIRONMENT})
    if(TULVANE_TEST_ENVIRONMENT_MODIFICATION)
      set_property(TEST ${test} APPEND PROPERTY
                   ENVIRONMENT_MODIFICATION ${TULVANE_TEST_ENVIRONMENT_MODIFICATION})
    endif()
  endforeach()
endfunction()

# tulvane_test(name [SHUFFLE] [SHARDS n | SUITE_SHARDS f ...] SOURCES a.cpp ...
# LIBS x y ...): one GoogleTest program, run whole by CTest. Every program must
# pass as one process, and one process per program spares a start (and its
# suites' set-up) per case. A long program may be split into SHARDS processes,
# each running every n-th case. Where a suite's set-up is costly (a server
# started, a network built once per process), every-n-th sharding repeats it
# in each shard: SUITE_SHARDS gives each shard a GoogleTest filter of whole
# suites instead, and one shard more runs every case that none of the
# filters names, so a case added anywhere still runs. SHUFFLE runs the cases
# in an order of a fixed seed, for a program whose cases share a store and
# must not lean on each other's leavings.
function(tulvane_test name)
  if(NOT TULVANE_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "SHUFFLE;REPLACES_NEW" "SHARDS" "SOURCES;LIBS;SUITE_SHARDS" ${ARGN})
  if(T_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "tulvane_test(${name}): unknown arguments ${T_UNPARSED_ARGUMENTS}")
  endif()
  # ThreadSanitizer's runtime brings the program's operator new and delete:
  # a program that replaces them (REPLACES_NEW, or planted allocation
  # failures) is left out of that build.
  if(TULVANE_TSAN AND (T_REPLACES_NEW OR "tulvane_failing_alloc" IN_LIST T_LIBS))
    return()
  endif()
  if(T_SHARDS AND T_SUITE_SHARDS)
    message(FATAL_ERROR "tulvane_test(${name}): SHARDS or SUITE_SHARDS, not both")
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  # GCC takes "if (c) EXPECT_...;" for an ambiguous else, which GoogleTest's
  # assertion macros are written to avoid.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${name} PRIVATE -Wno-dangling-else)
  endif()
  # A preset may compile test code with flags of its own (the GCC preset
  # builds tests unoptimised: most of its compile time went into optimising
  # test bodies, while the code under test keeps the preset's level).
  if(TULVANE_TEST_FLAGS)
    separate_arguments(test_flags UNIX_COMMAND "${TULVANE_TEST_FLAGS}")
    target_compile_options(${name} PRIVATE ${test_flags})
  endif()
  if(TARGET tulvane_test_pch)
    target_precompile_headers(${name} REUSE_FROM tulvane_test_pch)
  endif()
  set_target_properties(${name} PROPERTIES BUILD_RPATH "${TULVANE_LIB_DIR}")
  set(env ${TULVANE_TEST_ENVIRONMENT})
  if(T_SHUFFLE)
    list(APPEND env "GTEST_SHUFFLE=1" "GTEST_RANDOM_SEED=7")
  endif()
  set(props
    # A skipped case is a set-up that failed: it fails the run.
    FAIL_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
  # CTest starts the tests it has no times for in the order they are added,
  # which would leave the longest programs (the end-to-end ones, which run
  # servers as child processes, and the sharded ones) to the end of a first
  # run, as on CI's fresh clone, with the other cores idle meanwhile. A cost
  # starts them first; a run's own times replace it afterwards.
  if("e2eharness" IN_LIST T_LIBS)
    # They all start at once, when the machine is busiest: a suite that takes
    # a minute alone can take several there, past CTest's default 300 s.
    list(APPEND props COST 100 TIMEOUT 900)
  elseif(T_SHARDS GREATER 1 OR T_SUITE_SHARDS)
    list(APPEND props COST 50 TIMEOUT 600)
  endif()
  if(TULVANE_TEST_ENVIRONMENT_MODIFICATION)
    list(APPEND props ENVIRONMENT_MODIFICATION ${TULVANE_TEST_ENVIRONMENT_MODIFICATION})
  endif()
  if(T_SUITE_SHARDS)
    set(i 0)
    set(rest "")
    foreach(filter IN LISTS T_SUITE_SHARDS)
      add_test(NAME ${name}/${i} COMMAND ${name})
      set(p ${props})
      tulvane_test_cost(${name}/${i} p)
      set_tests_properties(${name}/${i} PROPERTIES
        ENVIRONMENT "${env};GTEST_FILTER=${filter}" ${p})
      string(APPEND rest ":${filter}")
      math(EXPR i "${i} + 1")
    endforeach()
    string(SUBSTRING "${rest}" 1 -1 rest)
    add_test(NAME ${name}/${i} COMMAND ${name})
    tulvane_test_cost(${name}/${i} props)
    set_tests_properties(${name}/${i} PROPERTIES ENVIRONMENT "${env};GTEST_FILTER=-${rest}" ${props})
    return()
  endif()
  if(NOT T_SHARDS OR T_SHARDS LESS 2)
    add_test(NAME ${name} COMMAND ${name})
    tulvane_test_cost(${name} props)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${env}" ${props})
    return()
  endif()
  math(EXPR last "${T_SHARDS} - 1")
  foreach(i RANGE ${last})
    add_test(NAME ${name}/${i} COMMAND ${name})
    set(p ${props})
    tulvane_test_cost(${name}/${i} p)
    set_tests_properties(${name}/${i} PROPERTIES
      ENVIRONMENT "${env};GTEST_TOTAL_SHARDS=${T_SHARDS};GTEST_SHARD_INDEX=${i}" ${p})
  endforeach()
endfunction()

# libFuzzer targets need clang; with another compiler, and beside
# ThreadSanitizer, they are skipped.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND NOT TULVANE_TSAN)
  set(TULVANE_FUZZ ON)
else()
  set(TULVANE_FUZZ OFF)
endif()

# tulvane_fuzzcov(target): TARGET is a copy of a library's sources that a
# fuzz target links, compiled with coverage feedback so that the fuzzer sees
# the code it drives. Its units start from the standard headers precompiled
# and come in batches of 32: the library itself is what shows that each of
# its sources builds alone (scripts/check_alone.py), so its copy need not.
function(tulvane_fuzzcov target)
  target_compile_options(${target} PRIVATE -fsanitize=fuzzer-no-link)
  set_target_properties(${target} PROPERTIES UNITY_BUILD_BATCH_SIZE 32)
  tulvane_std_pch(${target})
endfunction()

# tulvane_fuzz(name SOURCES ... LIBS ... SECONDS n): a fuzz target, and a test
# that runs it for a bounded time.
function(tulvane_fuzz name)
  if(NOT TULVANE_FUZZ OR NOT TULVANE_TESTS)
    return()
  endif()
  cmake_parse_arguments(F "" "SECONDS" "SOURCES;LIBS" ${ARGN})
  if(NOT F_SECONDS)
    set(F_SECONDS 20)
  endif()
  add_executable(${name} ${F_SOURCES})
  # A fuzz target mixes a module's sources with test helpers that reuse its
  # names; it is a few files, compiled one by one.
  set_target_properties(${name} PROPERTIES UNITY_BUILD OFF)
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  set_target_properties(${name} PROPERTIES BUILD_RPATH "${TULVANE_LIB_DIR}")
  add_test(NAME ${name} COMMAND ${name} -max_total_time=${F_SECONDS} -rss_limit_mb=2048)
  tulvane_test_environment(${name})
endfunction()

if(TULVANE_BENCH)
  find_package(benchmark QUIET)
endif()

# A server process's allocator: every request thread allocates and frees
# hundreds of small objects, so the process takes jemalloc's per-thread caches
# over the C library's arenas. A sanitized build keeps the sanitizer's own.
function(tulvane_server_allocator target)
  if(TULVANE_SANITIZE)
    return()
  endif()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(JEMALLOC REQUIRED IMPORTED_TARGET jemalloc)
  target_link_libraries(${target} PRIVATE PkgConfig::JEMALLOC)
endfunction()
