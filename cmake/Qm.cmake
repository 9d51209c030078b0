# Helpers shared by the component folders.

set(QM_WARNINGS -Wall -Wextra)

# qm_include_surface(<target> <PUBLIC|PRIVATE|INTERFACE> <path>...): the target (and with
# PUBLIC its users) sees only these folders and headers of the source tree, each under its own
# path, so that "src/db.hpp" stays "src/db.hpp". They are links in build/include/<target>.
function(qm_include_surface target scope)
  set(root ${CMAKE_BINARY_DIR}/include/${target})
  foreach(rel ${ARGN})
    get_filename_component(parent ${root}/${rel} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/${rel} ${root}/${rel} SYMBOLIC)
  endforeach()
  target_include_directories(${target} ${scope} ${root})
endfunction()

# qm_exports(<target> [<path>...]): what the users of a library see of the source tree, in
# place of the whole tree that the library itself still compiles against. Without paths they
# see none of it. Call it after the target's own include lines.
function(qm_exports target)
  set_property(TARGET ${target} PROPERTY INTERFACE_INCLUDE_DIRECTORIES "")
  if(ARGN)
    qm_include_surface(${target} INTERFACE ${ARGN})
  endif()
endfunction()

# Headers compiled once per target: the JSON library everywhere it is used, and GoogleTest in
# the tests. A precompiled header costs about three objects' worth of time, so targets of only
# a few sources go without.
set(QM_JSON_PCH <nlohmann/json.hpp>)
set(QM_TEST_PCH <nlohmann/json.hpp> <gtest/gtest.h>)

# qm_library(NAME <target> SOURCES ... [LINKS ...] [INCLUDES ...] [PCH ...]): a static library
# of our own code. INCLUDES is its include surface (see qm_include_surface); without it the
# whole source tree is.
function(qm_library)
  cmake_parse_arguments(A "" "NAME" "SOURCES;LINKS;INCLUDES;PCH" ${ARGN})
  add_library(${A_NAME} STATIC ${A_SOURCES})
  target_compile_options(${A_NAME} PRIVATE ${QM_WARNINGS})
  if(A_INCLUDES)
    qm_include_surface(${A_NAME} PUBLIC ${A_INCLUDES})
  else()
    target_include_directories(${A_NAME} PUBLIC ${CMAKE_SOURCE_DIR})
  endif()
  target_link_libraries(${A_NAME} PUBLIC ${A_LINKS})
  if(A_PCH)
    target_precompile_headers(${A_NAME} PRIVATE ${A_PCH})
  endif()
  set_target_properties(${A_NAME} PROPERTIES POSITION_INDEPENDENT_CODE ON)
endfunction()

# qm_fast_allocator(<target>...): programs that run many small statements or simulated events
# allocate and free many short-lived buffers; they take mimalloc in place of the C library's
# allocator. Sanitizer builds keep their own.
find_package(mimalloc 2 QUIET)
function(qm_fast_allocator)
  if(TARGET mimalloc AND NOT QM_SANITIZE)
    foreach(target ${ARGN})
      target_link_libraries(${target} PRIVATE mimalloc)
    endforeach()
  endif()
endfunction()

# qm_sanitizer_timeouts([SECONDS <s>] <test> ...): tests added with add_test get the same 1,800 s
# as qm_tests (or SECONDS) under a sanitizer build, which runs them several times slower.
function(qm_sanitizer_timeouts)
  cmake_parse_arguments(A "" "SECONDS" "" ${ARGN})
  if(NOT QM_SANITIZE)
    return()
  endif()
  if(NOT A_SECONDS)
    set(A_SECONDS 1800)
  endif()
  foreach(test ${A_UNPARSED_ARGUMENTS})
    get_test_property(${test} TIMEOUT timeout)
    if(NOT timeout OR timeout LESS A_SECONDS)
      set_tests_properties(${test} PROPERTIES TIMEOUT ${A_SECONDS})
    endif()
  endforeach()
endfunction()

# COMMAND ${QM_IN_TEMP_DIR} <name> <command> ... in add_test: the command runs with each "@DIR@" of
# its arguments a folder of that run's own, removed when it passes.
set(QM_IN_TEMP_DIR bash ${CMAKE_SOURCE_DIR}/common/testing/in_temp_dir.sh)

# qm_tests(NAME <target> SOURCES ... [LINKS ...] [LABELS ...] [PREFIX <p>]): one GoogleTest
# executable registered with CTest; PREFIX goes in front of every test name. Tests are compiled
# with the source folder as QM_SOURCE_DIR and the build folder (where the programs and tools
# are) as QM_BUILD_DIR.
# INCLUDES and PCH as for qm_library (the include surface is the tests' own).
function(qm_tests)
  cmake_parse_arguments(A "" "NAME;TIMEOUT;PREFIX" "SOURCES;LINKS;LABELS;INCLUDES;PCH" ${ARGN})
  add_executable(${A_NAME} ${A_SOURCES} ${CMAKE_SOURCE_DIR}/common/testing/private_test_caches.cpp)
  target_compile_options(${A_NAME} PRIVATE ${QM_WARNINGS})
  if(A_INCLUDES)
    qm_include_surface(${A_NAME} PRIVATE ${A_INCLUDES})
  else()
    target_include_directories(${A_NAME} PRIVATE ${CMAKE_SOURCE_DIR})
  endif()
  if(A_PCH)
    target_precompile_headers(${A_NAME} PRIVATE ${A_PCH})
  endif()
  target_link_libraries(${A_NAME} PRIVATE ${A_LINKS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_definitions(${A_NAME} PRIVATE QM_SOURCE_DIR="${CMAKE_SOURCE_DIR}" QM_BUILD_DIR="${CMAKE_BINARY_DIR}")
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 600)
  endif()
  # Sanitizer builds run several times slower; `make test-tsan` and `test-asan` allow 1,800 s.
  if(QM_SANITIZE AND A_TIMEOUT LESS 1800)
    set(A_TIMEOUT 1800)
  endif()
  set(props TIMEOUT ${A_TIMEOUT})
  include(GoogleTest)
  gtest_discover_tests(${A_NAME} DISCOVERY_TIMEOUT 60 TEST_PREFIX "${A_PREFIX}" PROPERTIES ${props})
  # Labels are set on the discovered tests once they are known: the discovery's own PROPERTIES
  # splits a list of several labels into separate arguments.
  if(A_LABELS)
    set(labels_file "${CMAKE_CURRENT_BINARY_DIR}/${A_NAME}_labels.cmake")
    file(WRITE "${labels_file}"
      "if(${A_NAME}_TESTS)\n  set_tests_properties(\${${A_NAME}_TESTS} PROPERTIES LABELS \"${A_LABELS}\")\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${labels_file}")
  endif()
endfunction()
