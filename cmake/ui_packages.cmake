# Runs npm ci in the interface's folder when ui/node_modules was installed
# from another package.json or lock file, or by another Node.js (packages
# with native parts, and vite's own checks, follow the Node.js that installed
# them). The record of what installed them lives in node_modules itself;
# STAMP gets a copy, changed only when they are reinstalled.
#   cmake -DNODE=... -DNPM=... -DUI_DIR=... -DSTAMP=... -P ui_packages.cmake
include(${CMAKE_CURRENT_LIST_DIR}/node_version.cmake)
execute_process(COMMAND ${NODE} -p "process.versions.node" OUTPUT_VARIABLE node_version
                RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE)
korvel_node_version_ok(ok "${node_version}")
if(NOT rc EQUAL 0 OR NOT ok)
  message(FATAL_ERROR "${NODE} is Node.js '${node_version}'; the interface build needs 20.19+ or 22.12+: "
                      "run scripts/install-deps.sh and configure the build again")
endif()

file(SHA256 ${UI_DIR}/package.json package_hash)
file(SHA256 ${UI_DIR}/package-lock.json lock_hash)
set(record "node ${node_version}\npackage.json ${package_hash}\npackage-lock.json ${lock_hash}\n")
set(installed ${UI_DIR}/node_modules/.korvel-installed)
set(previous "")
if(EXISTS ${installed})
  file(READ ${installed} previous)
endif()

if(NOT previous STREQUAL record)
  if(previous MATCHES "^node ([^\n]*)\n" AND NOT CMAKE_MATCH_1 STREQUAL node_version)
    set(why "they were installed with Node.js ${CMAKE_MATCH_1}")
  elseif(previous)
    set(why "package.json or package-lock.json changed")
  elseif(EXISTS ${UI_DIR}/node_modules)
    set(why "nothing records what installed them")
  else()
    set(why "they are not installed")
  endif()
  message(STATUS "Installing the interface's packages with Node.js ${node_version} (npm ci): ${why}")
  get_filename_component(node_dir ${NODE} DIRECTORY)
  set(ENV{PATH} "${node_dir}:$ENV{PATH}")
  # Node's own CA list may lack the machine's; npm trusts both.
  if(NOT DEFINED ENV{NODE_EXTRA_CA_CERTS} AND EXISTS /etc/ssl/certs/ca-certificates.crt)
    set(ENV{NODE_EXTRA_CA_CERTS} /etc/ssl/certs/ca-certificates.crt)
  endif()
  execute_process(COMMAND ${NPM} ci --no-audit --no-fund --loglevel=error
                  WORKING_DIRECTORY ${UI_DIR} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "npm ci in ${UI_DIR} failed (exit ${rc}); the messages above say why")
  endif()
  file(WRITE ${installed} "${record}")
endif()

file(WRITE ${STAMP}.new "${record}")
file(COPY_FILE ${STAMP}.new ${STAMP} ONLY_IF_DIFFERENT)
file(REMOVE ${STAMP}.new)
