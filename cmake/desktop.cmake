# The desktop window: the interface (ui/, built with npm and vite), its
# files embedded brotli-compressed in a generated source, and korvel-desktop.
# The core library and its tests build without any of this.

option(KORVEL_BUILD_DESKTOP "Build the desktop window (needs GTK 3, WebKitGTK 4.1, Node.js 20.19+ and npm)" ON)

# npm needs the version in ui/package.json (and its lock file) too; they
# must say what project() says, so a bump that misses them stops here.
foreach(file package.json package-lock.json)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/ui/${file})
  file(READ ${CMAKE_SOURCE_DIR}/ui/${file} KORVEL_UI_JSON)
  string(JSON KORVEL_UI_VERSION GET "${KORVEL_UI_JSON}" version)
  if(NOT KORVEL_UI_VERSION STREQUAL PROJECT_VERSION)
    message(FATAL_ERROR "ui/${file} has version ${KORVEL_UI_VERSION}, CMakeLists.txt ${PROJECT_VERSION}: "
                        "they must be the same")
  endif()
endforeach()

# When ui/node_modules is reinstalled (ui_packages.cmake, with a stand-in
# node and npm; needs neither).
if(KORVEL_BUILD_TESTS)
  add_test(NAME UiPackagesReinstall
    COMMAND ${CMAKE_COMMAND} -DSCRIPT=${CMAKE_SOURCE_DIR}/cmake/ui_packages.cmake
            -DWORK=${CMAKE_BINARY_DIR}/ui-packages-test -P ${CMAKE_SOURCE_DIR}/cmake/ui_packages_test.cmake)
  # Which Node.js the configure step takes, and what it says of those it refuses.
  add_test(NAME NodeDetection
    COMMAND ${CMAKE_COMMAND} -DSCRIPT=${CMAKE_SOURCE_DIR}/cmake/find_node.cmake
            -DWORK=${CMAKE_BINARY_DIR}/node-detection-test -P ${CMAKE_SOURCE_DIR}/cmake/find_node_test.cmake)
endif()

pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)
pkg_check_modules(BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)

# The parts of the shell that need no window: permission table, asset
# lookup, context, SQL and HTTP services. Unit tests link them.
add_library(korvel_shell_core STATIC
  src/shell/acl.cpp src/shell/assets.cpp src/shell/context.cpp src/shell/fonts.cpp src/shell/sql_service.cpp
  src/shell/http_service.cpp)
target_compile_options(korvel_shell_core PRIVATE ${KORVEL_WARNINGS})
target_link_libraries(korvel_shell_core PUBLIC korvel_core PkgConfig::BROTLIDEC PRIVATE SQLite::SQLite3)
target_include_directories(korvel_shell_core SYSTEM PRIVATE ${CURL_INCLUDE_DIRS})

if(TARGET korvel_tests)
  # The asset tests compress their own fixtures.
  target_link_libraries(korvel_tests PRIVATE korvel_shell_core PkgConfig::BROTLIENC)
endif()

# startup_bench measures korvel-desktop: without the window it has nothing
# to start, so it is left out of the build.
if(NOT KORVEL_BUILD_DESKTOP)
  if(TARGET startup_bench)
    set_target_properties(startup_bench PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
  return()
endif()

pkg_check_modules(GTK3 IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(FONTCONFIG IMPORTED_TARGET fontconfig)

# Node.js for the interface build: vite takes 20.19+ or 22.12+ (Debian 12's
# own is 18). The system's comes first; scripts/install-deps.sh puts one in
# KORVEL_NODE_PREFIX when the system's is too old.
set(KORVEL_NODE_PREFIX /opt/korvel-node CACHE PATH "Where scripts/install-deps.sh installs Node.js")
include(${CMAKE_SOURCE_DIR}/cmake/find_node.cmake)

set(KORVEL_DESKTOP_MISSING)
if(NOT GTK3_FOUND)
  list(APPEND KORVEL_DESKTOP_MISSING gtk+-3.0)
endif()
if(NOT WEBKIT_FOUND)
  list(APPEND KORVEL_DESKTOP_MISSING webkit2gtk-4.1)
endif()
if(NOT FONTCONFIG_FOUND)
  list(APPEND KORVEL_DESKTOP_MISSING fontconfig)
endif()
if(NOT KORVEL_NODE)
  list(APPEND KORVEL_DESKTOP_MISSING "${KORVEL_NODE_MISSING}")
elseif(NOT KORVEL_NPM)
  list(APPEND KORVEL_DESKTOP_MISSING "npm")
endif()
# scripts/run.sh, which runs the window, asks for it to be built.
option(KORVEL_REQUIRE_DESKTOP "Stop the configure step when the desktop window cannot be built" OFF)
if(KORVEL_DESKTOP_MISSING)
  string(REPLACE ";" ", " missing "${KORVEL_DESKTOP_MISSING}")
  if(KORVEL_REQUIRE_DESKTOP)
    message(FATAL_ERROR "The desktop window cannot be built: it needs ${missing}. "
                        "scripts/install-deps.sh installs them on Debian 12.")
  endif()
  message(WARNING "korvel-desktop is not built: it needs ${missing} "
                  "(scripts/install-deps.sh installs them on Debian 12)")
  if(TARGET startup_bench)
    set_target_properties(startup_bench PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
  return()
endif()
message(STATUS "The interface builds with Node.js ${KORVEL_NODE} and ${KORVEL_NPM}")

set(KORVEL_UI_DIR ${CMAKE_SOURCE_DIR}/ui)
set(KORVEL_UI_DIST ${CMAKE_BINARY_DIR}/ui-dist)
set(KORVEL_UI_STAMP ${CMAKE_BINARY_DIR}/ui-packages.stamp)
# The interface's tools find that node first ("#!/usr/bin/env node").
set(KORVEL_NODE_ENV ${CMAKE_COMMAND} -E env --modify PATH=path_list_prepend:${KORVEL_NODE_DIR})

# npm ci whenever ui/node_modules was installed from another lock file or
# with another Node.js (checked on every build; the stamp changes only then).
add_custom_target(korvel_ui_packages
  COMMAND ${CMAKE_COMMAND} -DNODE=${KORVEL_NODE} -DNPM=${KORVEL_NPM} -DUI_DIR=${KORVEL_UI_DIR}
          -DSTAMP=${KORVEL_UI_STAMP} -P ${CMAKE_SOURCE_DIR}/cmake/ui_packages.cmake
  BYPRODUCTS ${KORVEL_UI_STAMP}
  COMMENT "Checking the interface's packages"
  VERBATIM)

file(GLOB_RECURSE KORVEL_UI_INPUTS CONFIGURE_DEPENDS
  ${KORVEL_UI_DIR}/src/* ${KORVEL_UI_DIR}/public/*)
list(FILTER KORVEL_UI_INPUTS EXCLUDE REGEX "\\.test\\.tsx?$")
add_custom_command(
  OUTPUT ${KORVEL_UI_DIST}/index.html
  COMMAND ${KORVEL_NODE_ENV} ${KORVEL_UI_DIR}/node_modules/.bin/tsc --noEmit -p ${KORVEL_UI_DIR}/tsconfig.json
  COMMAND ${KORVEL_NODE_ENV} KORVEL_VERSION=${PROJECT_VERSION} KORVEL_UPDATE_ORIGIN=${KORVEL_UPDATE_ORIGIN}
          ${KORVEL_UI_DIR}/node_modules/.bin/vite build --logLevel warn --outDir ${KORVEL_UI_DIST} --emptyOutDir
  WORKING_DIRECTORY ${KORVEL_UI_DIR}
  DEPENDS ${KORVEL_UI_STAMP} ${KORVEL_UI_INPUTS} ${KORVEL_UI_DIR}/index.html ${KORVEL_UI_DIR}/vite.config.ts
          ${KORVEL_UI_DIR}/tsconfig.json ${KORVEL_VERSION_HEADER} ${KORVEL_GENERATED_INCLUDE}/build_settings.hpp
  COMMENT "Building the interface (vite)"
  VERBATIM)

add_executable(korvel_embed_assets tools/embed_assets.cpp)
target_compile_options(korvel_embed_assets PRIVATE ${KORVEL_WARNINGS})
target_link_libraries(korvel_embed_assets PRIVATE PkgConfig::BROTLIENC OpenSSL::Crypto)

set(KORVEL_ASSETS_SRC ${CMAKE_BINARY_DIR}/generated/embedded_assets.cpp)
add_custom_command(
  OUTPUT ${KORVEL_ASSETS_SRC}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
  COMMAND korvel_embed_assets ${KORVEL_UI_DIST} ${KORVEL_ASSETS_SRC}
  DEPENDS korvel_embed_assets ${KORVEL_UI_DIST}/index.html
  COMMENT "Embedding the interface's files"
  VERBATIM)

add_executable(korvel-desktop src/shell/main.cpp src/shell/window.cpp src/shell/services.cpp ${KORVEL_ASSETS_SRC})
set_source_files_properties(src/shell/main.cpp src/shell/window.cpp src/shell/services.cpp PROPERTIES COMPILE_OPTIONS "${KORVEL_WARNINGS}")
target_link_libraries(korvel-desktop PRIVATE korvel_shell_core PkgConfig::GTK3 PkgConfig::WEBKIT PkgConfig::FONTCONFIG)
add_dependencies(korvel-desktop korvel_ui_packages)

if(KORVEL_BUILD_TESTS)
  add_subdirectory(tests/e2e)
  # The interface's own unit tests (vitest, jsdom).
  add_test(NAME UiUnitTests COMMAND ${KORVEL_UI_DIR}/node_modules/.bin/vitest run WORKING_DIRECTORY ${KORVEL_UI_DIR})
  set_tests_properties(UiUnitTests PROPERTIES TIMEOUT 300
    ENVIRONMENT "KORVEL_HEADLESS_BIN=$<TARGET_FILE:korvel-headless>"
    ENVIRONMENT_MODIFICATION "PATH=path_list_prepend:${KORVEL_NODE_DIR}")
  # The interface's lint: the import rule keeps shared code, features and the app one-way.
  add_test(NAME UiLint COMMAND ${KORVEL_UI_DIR}/node_modules/.bin/eslint . WORKING_DIRECTORY ${KORVEL_UI_DIR})
  set_tests_properties(UiLint PROPERTIES TIMEOUT 300
    ENVIRONMENT_MODIFICATION "PATH=path_list_prepend:${KORVEL_NODE_DIR}")
  # libcurl and its TLS libraries stay out of the window's start.
  add_test(NAME DesktopNoTlsAtStart
    COMMAND ${CMAKE_COMMAND} -DBINARY=$<TARGET_FILE:korvel-desktop> -P ${CMAKE_SOURCE_DIR}/tests/no_tls_at_start.cmake)

  # The interface's typed command list (ui/src/lib/commands.ts) must match
  # the dispatcher's table: the table is written as JSON at build time and
  # one vitest file compares the two.
  add_executable(korvel_command_table tools/command_table.cpp)
  target_compile_options(korvel_command_table PRIVATE ${KORVEL_WARNINGS})
  target_link_libraries(korvel_command_table PRIVATE korvel_core)
  set(KORVEL_COMMAND_TABLE_JSON ${CMAKE_BINARY_DIR}/command-table.json)
  add_custom_command(
    OUTPUT ${KORVEL_COMMAND_TABLE_JSON}
    COMMAND korvel_command_table ${KORVEL_COMMAND_TABLE_JSON}
    DEPENDS korvel_command_table
    COMMENT "Writing the dispatcher's command table"
    VERBATIM)
  add_custom_target(korvel_command_table_json ALL DEPENDS ${KORVEL_COMMAND_TABLE_JSON})
  add_test(NAME UiCommandTable
    COMMAND ${KORVEL_UI_DIR}/node_modules/.bin/vitest run src/lib/nativeCommandTable.test.ts
    WORKING_DIRECTORY ${KORVEL_UI_DIR})
  set_tests_properties(UiCommandTable PROPERTIES TIMEOUT 300
    ENVIRONMENT "KORVEL_COMMAND_TABLE=${KORVEL_COMMAND_TABLE_JSON}"
    ENVIRONMENT_MODIFICATION "PATH=path_list_prepend:${KORVEL_NODE_DIR}")
endif()

include(cmake/package.cmake)
