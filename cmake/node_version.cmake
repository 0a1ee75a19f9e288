# The Node.js versions the interface build takes (vite 7: 20.19+ or 22.12+).
# Used by the configure step and by ui_packages.cmake; scripts/install-deps.sh
# applies the same rule.
function(korvel_node_version_ok result version)
  set(${result} FALSE PARENT_SCOPE)
  if(NOT version MATCHES "^v?([0-9]+)\\.([0-9]+)\\.")
    return()
  endif()
  if((CMAKE_MATCH_1 EQUAL 20 AND CMAKE_MATCH_2 GREATER_EQUAL 19) OR
     (CMAKE_MATCH_1 EQUAL 22 AND CMAKE_MATCH_2 GREATER_EQUAL 12) OR CMAKE_MATCH_1 GREATER_EQUAL 23)
    set(${result} TRUE PARENT_SCOPE)
  endif()
endfunction()
