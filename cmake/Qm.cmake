# Helpers shared by the component folders.

set(QM_WARNINGS -Wall -Wextra)

# qm_library(NAME <target> SOURCES ... [LINKS ...]): a static library of our own code.
function(qm_library)
  cmake_parse_arguments(A "" "NAME" "SOURCES;LINKS" ${ARGN})
  add_library(${A_NAME} STATIC ${A_SOURCES})
  target_compile_options(${A_NAME} PRIVATE ${QM_WARNINGS})
  target_include_directories(${A_NAME} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${A_NAME} PUBLIC ${A_LINKS})
  set_target_properties(${A_NAME} PROPERTIES POSITION_INDEPENDENT_CODE ON)
endfunction()

# qm_tests(NAME <target> SOURCES ... [LINKS ...] [LABELS ...] [PREFIX <p>]): one GoogleTest
# executable registered with CTest; PREFIX goes in front of every test name. Tests are compiled
# with the source folder as QM_SOURCE_DIR and the build folder (where the programs and tools
# are) as QM_BUILD_DIR.
function(qm_tests)
  cmake_parse_arguments(A "" "NAME;TIMEOUT;PREFIX" "SOURCES;LINKS;LABELS" ${ARGN})
  add_executable(${A_NAME} ${A_SOURCES})
  target_compile_options(${A_NAME} PRIVATE ${QM_WARNINGS})
  target_include_directories(${A_NAME} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${A_NAME} PRIVATE ${A_LINKS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_definitions(${A_NAME} PRIVATE QM_SOURCE_DIR="${CMAKE_SOURCE_DIR}" QM_BUILD_DIR="${CMAKE_BINARY_DIR}")
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 600)
  endif()
  set(props TIMEOUT ${A_TIMEOUT})
  if(A_LABELS)
    list(APPEND props LABELS "${A_LABELS}")
  endif()
  include(GoogleTest)
  gtest_discover_tests(${A_NAME} DISCOVERY_TIMEOUT 60 TEST_PREFIX "${A_PREFIX}" PROPERTIES ${props})
endfunction()
