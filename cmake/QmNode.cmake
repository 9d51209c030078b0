# The Node that every npm step and every test peer runs: the one on PATH when it is new
# enough, else the pinned one deps/node.sh keeps in the project's cache. QM_WITH_NODE prefixes
# a command so that it finds that Node first; ctest puts it first on PATH for every test.
execute_process(COMMAND bash ${CMAKE_SOURCE_DIR}/deps/node.sh OUTPUT_VARIABLE QM_NODE_BIN
                OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE qm_node_status)
if(NOT qm_node_status EQUAL 0)
  message(FATAL_ERROR "deps/node.sh found no Node new enough for the web page build")
endif()
set(QM_WITH_NODE "")
if(QM_NODE_BIN)
  set(QM_WITH_NODE ${CMAKE_BINARY_DIR}/with-node)
  file(WRITE ${QM_WITH_NODE} "#!/bin/sh\nPATH='${QM_NODE_BIN}':\"$PATH\" exec \"$@\"\n")
  file(CHMOD ${QM_WITH_NODE} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
       WORLD_READ WORLD_EXECUTE)
  file(WRITE ${CMAKE_BINARY_DIR}/node-path.cmake "set(ENV{PATH} \"${QM_NODE_BIN}:\$ENV{PATH}\")\n")
  set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY TEST_INCLUDE_FILES ${CMAKE_BINARY_DIR}/node-path.cmake)
endif()
find_program(QM_NPM npm HINTS ${QM_NODE_BIN} REQUIRED)
