# Checks ui_packages.cmake with a stand-in node and npm: npm ci runs when
# node_modules was installed by another Node.js or from another lock file,
# or was never recorded, and not otherwise; a Node.js vite does not take
# stops the build with a plain message.
#   cmake -DSCRIPT=<ui_packages.cmake> -DWORK=<empty dir> -P ui_packages_test.cmake
file(REMOVE_RECURSE ${WORK})
set(ui ${WORK}/ui)
set(bin ${WORK}/bin)
set(stamp ${WORK}/build/ui-packages.stamp)
file(MAKE_DIRECTORY ${ui} ${bin} ${WORK}/build)
file(WRITE ${ui}/package.json "{\"version\": \"1\"}\n")
file(WRITE ${ui}/package-lock.json "{\"lockfileVersion\": 3}\n")

# node prints the version in NODE_VERSION_FILE; npm ci recreates node_modules
# (as the real one does) and counts its runs.
file(WRITE ${bin}/node "#!/bin/sh\ncat '${WORK}/node-version'\n")
file(WRITE ${bin}/npm "#!/bin/sh\n[ \"$1\" = ci ] || exit 2\nrm -rf node_modules && mkdir node_modules && echo run >> '${WORK}/npm-runs'\n")
file(CHMOD ${bin}/node ${bin}/npm PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)

set(expected_runs 0)
function(step what node_version expect_install)
  file(WRITE ${WORK}/node-version "${node_version}\n")
  execute_process(COMMAND ${CMAKE_COMMAND} -DNODE=${bin}/node -DNPM=${bin}/npm -DUI_DIR=${ui} -DSTAMP=${stamp}
                          -P ${SCRIPT}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what}: the script failed: ${out}")
  endif()
  set(runs 0)
  if(EXISTS ${WORK}/npm-runs)
    file(STRINGS ${WORK}/npm-runs lines)
    list(LENGTH lines runs)
  endif()
  if(expect_install)
    math(EXPR expected_runs "${expected_runs} + 1")
  endif()
  if(NOT runs EQUAL expected_runs)
    message(FATAL_ERROR "${what}: npm ci ran ${runs} times in all, expected ${expected_runs}: ${out}")
  endif()
  file(READ ${stamp} recorded)
  if(NOT recorded MATCHES "^node ${node_version}\n")
    message(FATAL_ERROR "${what}: the stamp says '${recorded}'")
  endif()
  set(expected_runs ${expected_runs} PARENT_SCOPE)
  set(last_output "${out}" PARENT_SCOPE)
endfunction()

step("nothing installed" 20.19.0 TRUE)
step("the same Node.js and lock file" 20.19.0 FALSE)
step("another Node.js" 22.12.0 TRUE)
if(NOT last_output MATCHES "installed with Node.js 20.19.0")
  message(FATAL_ERROR "the reinstall does not say why: ${last_output}")
endif()
step("back to the same" 22.12.0 FALSE)
file(APPEND ${ui}/package-lock.json " ")
step("another lock file" 22.12.0 TRUE)
file(APPEND ${ui}/package.json " ")
step("another package.json" 22.12.0 TRUE)
# node_modules left by an install that recorded nothing (an older build, or
# npm run by hand).
file(REMOVE ${ui}/node_modules/.korvel-installed)
step("node_modules without a record" 22.12.0 TRUE)

# Node.js 18 (Debian 12's) and 21: the build stops and says what to do.
foreach(old 18.20.4 21.7.3 20.18.1)
  file(WRITE ${WORK}/node-version "${old}\n")
  execute_process(COMMAND ${CMAKE_COMMAND} -DNODE=${bin}/node -DNPM=${bin}/npm -DUI_DIR=${ui} -DSTAMP=${stamp}
                          -P ${SCRIPT}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  string(REGEX REPLACE "[ \n]+" " " out "${out}")
  if(rc EQUAL 0 OR NOT out MATCHES "needs 20.19\\+ or 22.12\\+" OR NOT out MATCHES "install-deps.sh")
    message(FATAL_ERROR "Node.js ${old} was not refused plainly (exit ${rc}): ${out}")
  endif()
endforeach()
file(REMOVE_RECURSE ${WORK})
