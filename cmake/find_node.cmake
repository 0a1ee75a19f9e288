# Finds the Node.js the interface build takes (KORVEL_NODE, 20.19+ or
# 22.12+: the first on PATH, else in ${KORVEL_NODE_PREFIX}/bin) and the npm
# beside it (KORVEL_NPM). When there is none, KORVEL_NODE_MISSING says what
# is needed and names each node found and refused, with its version.
include(${CMAKE_CURRENT_LIST_DIR}/node_version.cmake)
function(korvel_node_usable result node)
  execute_process(COMMAND ${node} -p "process.versions.node" OUTPUT_VARIABLE version
                  RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  korvel_node_version_ok(ok "${version}")
  if(rc EQUAL 0 AND ok)
    return()
  endif()
  if(NOT rc EQUAL 0 OR NOT version)
    set(version "does not run")
  endif()
  # A validator's PARENT_SCOPE ends inside find_program: the refused are
  # kept where the caller can read them after it.
  set_property(GLOBAL APPEND PROPERTY KORVEL_NODE_REJECTED "${node} (${version})")
  set(${result} FALSE PARENT_SCOPE)
endfunction()
set_property(GLOBAL PROPERTY KORVEL_NODE_REJECTED)
find_program(KORVEL_NODE node PATHS ${KORVEL_NODE_PREFIX}/bin VALIDATOR korvel_node_usable
             DOC "Node.js for the interface build (20.19+ or 22.12+)")
set(KORVEL_NODE_MISSING)
if(KORVEL_NODE)
  get_filename_component(KORVEL_NODE_DIR ${KORVEL_NODE} DIRECTORY)
  # The npm beside that node first, then any.
  find_program(KORVEL_NPM npm HINTS ${KORVEL_NODE_DIR} NO_DEFAULT_PATH)
  find_program(KORVEL_NPM npm)
else()
  get_property(rejected GLOBAL PROPERTY KORVEL_NODE_REJECTED)
  set(KORVEL_NODE_MISSING "Node.js 20.19+ or 22.12+")
  if(rejected)
    list(REMOVE_DUPLICATES rejected)
    string(REPLACE ";" ", " rejected "${rejected}")
    string(APPEND KORVEL_NODE_MISSING " (found only ${rejected})")
  endif()
endif()
