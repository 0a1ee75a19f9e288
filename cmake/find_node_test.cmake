# Checks find_node.cmake with stand-in programs and nothing else on the
# search path: the node it takes and the npm beside it, and, when none is
# taken, a message naming every node refused with its version.
#   cmake -DSCRIPT=<find_node.cmake> -DWORK=<empty dir> -P find_node_test.cmake
file(REMOVE_RECURSE ${WORK})
set(CMAKE_FIND_USE_CMAKE_SYSTEM_PATH OFF)
set(CMAKE_FIND_USE_CMAKE_ENVIRONMENT_PATH OFF)

function(stand_in path text)
  file(WRITE ${path} "#!/bin/sh\n${text}\n")
  file(CHMOD ${path} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
endfunction()
set(old ${WORK}/debian/bin)
set(broken ${WORK}/broken/bin)
set(prefix ${WORK}/prefix)
stand_in(${old}/node "echo 18.20.4")
stand_in(${old}/npm "echo 9.2.0")
stand_in(${broken}/node "exit 1")
stand_in(${prefix}/bin/npm "echo 10.8.2")

# One look, as a fresh configure step does.
function(look)
  unset(KORVEL_NODE CACHE)
  unset(KORVEL_NPM CACHE)
  set(KORVEL_NODE_PREFIX ${prefix})
  include(${SCRIPT})
  set(node "${KORVEL_NODE}" PARENT_SCOPE)
  set(npm "${KORVEL_NPM}" PARENT_SCOPE)
  set(missing "${KORVEL_NODE_MISSING}" PARENT_SCOPE)
endfunction()
function(expect what actual expected)
  if(NOT "${actual}" STREQUAL "${expected}")
    message(FATAL_ERROR "${what}:\n  got      '${actual}'\n  expected '${expected}'")
  endif()
endfunction()

set(ENV{PATH} "${old}:${broken}")
look()
expect("only refused nodes: none taken" "${node}" "KORVEL_NODE-NOTFOUND")
expect("only refused nodes: the message" "${missing}"
       "Node.js 20.19+ or 22.12+ (found only ${old}/node (18.20.4), ${broken}/node (does not run))")

# One the build takes in the prefix: it, and the npm beside it rather than
# the one first on PATH.
stand_in(${prefix}/bin/node "echo 20.20.2")
look()
expect("a usable node in the prefix" "${node}" "${prefix}/bin/node")
expect("the npm beside it" "${npm}" "${prefix}/bin/npm")
expect("a usable node in the prefix: nothing missing" "${missing}" "")

# A usable node first on PATH comes before the prefix.
set(newer ${WORK}/newer/bin)
stand_in(${newer}/node "echo 22.12.0")
stand_in(${newer}/npm "echo 10.9.0")
set(ENV{PATH} "${newer}:${old}")
look()
expect("a usable node on PATH" "${node}" "${newer}/node")
expect("the npm beside the node on PATH" "${npm}" "${newer}/npm")

# Nothing at all.
set(ENV{PATH} "${WORK}/empty")
file(REMOVE ${prefix}/bin/node)
look()
expect("no node at all" "${missing}" "Node.js 20.19+ or 22.12+")
