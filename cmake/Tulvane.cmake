# Shared build rules: warnings, sanitizers, the install layout of the build
# tree, and small helpers for tests and fuzz targets.

add_compile_options(-Wall -Wextra)

if(TULVANE_SANITIZE)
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
endfunction()

if(TULVANE_TESTS)
  enable_testing()
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

# tulvane_test(name [ONE_PROCESS] SOURCES a.cpp ... LIBS x y ...): one
# GoogleTest program, its cases registered with CTest when the tests run.
# With ONE_PROCESS the program is one CTest test, so that its suites' set-up
# (a server started once per suite) is shared by their cases.
function(tulvane_test name)
  if(NOT TULVANE_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "ONE_PROCESS" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  # GCC takes "if (c) EXPECT_...;" for an ambiguous else, which GoogleTest's
  # assertion macros are written to avoid.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${name} PRIVATE -Wno-dangling-else)
  endif()
  set_target_properties(${name} PROPERTIES BUILD_RPATH "${TULVANE_LIB_DIR}")
  set(props ENVIRONMENT "TULVANE_BUILD_DIR=${CMAKE_BINARY_DIR}")
  if(TULVANE_SANITIZE)
    # The sanitizer runtime's tracking of dynamically allocated TLS blocks
    # (those of libraries loaded at run time, such as the TLS library that the
    # HTTP stack pulls in) guesses a block's bounds from a header that the C
    # library no longer writes; when a block happens to sit where that header
    # would be, the leak check at exit reads garbage bounds and crashes. The
    # blocks are ordinary heap blocks, which the leak check still reaches
    # through the thread's block table.
    list(APPEND props ENVIRONMENT_MODIFICATION "ASAN_OPTIONS=set:intercept_tls_get_addr=0")
  endif()
  if(T_ONE_PROCESS)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES ${props})
    return()
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES ${props})
endfunction()

# libFuzzer targets need clang; with another compiler they are skipped.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(TULVANE_FUZZ ON)
else()
  set(TULVANE_FUZZ OFF)
endif()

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
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  set_target_properties(${name} PROPERTIES BUILD_RPATH "${TULVANE_LIB_DIR}")
  add_test(NAME ${name} COMMAND ${name} -max_total_time=${F_SECONDS} -rss_limit_mb=2048)
endfunction()

if(TULVANE_BENCH)
  find_package(benchmark QUIET)
endif()
