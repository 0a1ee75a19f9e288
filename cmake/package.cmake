# The Debian package (cmake --build build --target package): the window
# program, its desktop entry, icons and AppStream metadata. The
# self-updater installs this package.

set(KORVEL_RELEASE_DATE "2026-12-15" CACHE STRING "The release date written into the AppStream metadata")

add_executable(korvel_make_icon tools/make_icon.cpp)
target_compile_options(korvel_make_icon PRIVATE ${KORVEL_WARNINGS})
target_link_libraries(korvel_make_icon PRIVATE korvel_shell_core ZLIB::ZLIB)

set(KORVEL_PACKAGING_OUT ${CMAKE_BINARY_DIR}/packaging)
set(KORVEL_ICON_SIZES 32 128 256)
set(KORVEL_ICON_FILES)
foreach(size ${KORVEL_ICON_SIZES})
  set(png ${KORVEL_PACKAGING_OUT}/icons/${size}x${size}/com.korvel.desktop.png)
  add_custom_command(
    OUTPUT ${png}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${KORVEL_PACKAGING_OUT}/icons/${size}x${size}
    COMMAND korvel_make_icon ${size} ${png}
    DEPENDS korvel_make_icon
    COMMENT "Drawing the ${size}x${size} icon"
    VERBATIM)
  list(APPEND KORVEL_ICON_FILES ${png})
  install(FILES ${png} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
endforeach()
add_custom_target(korvel_icons ALL DEPENDS ${KORVEL_ICON_FILES})

configure_file(packaging/com.korvel.desktop.metainfo.xml.in
  ${KORVEL_PACKAGING_OUT}/com.korvel.desktop.metainfo.xml @ONLY)

install(TARGETS korvel-desktop RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES packaging/com.korvel.desktop.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${KORVEL_PACKAGING_OUT}/com.korvel.desktop.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME korvel-desktop)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Korvel)
set(CPACK_PACKAGE_CONTACT "Korvel <support@korvel.dev>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Follow and review your AI coding assistants' sessions")
set(CPACK_PACKAGE_DESCRIPTION
  "Korvel Desktop follows the session files that AI coding assistants write, records every session in a local database with its project and git state, and shows sessions, transcripts, diffs and metrics in one window.")
set(CPACK_PACKAGING_INSTALL_PREFIX ${KORVEL_PACKAGE_PREFIX})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://korvel.dev")
# Library dependencies from the binary; pkexec for the self-updater's
# installs, xdg-utils for opening links and folders, ca-certificates for the
# update checks and sign-in, which are https only (libcurl alone brings no
# CA bundle when Recommends are left out).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# libcurl is opened at run time, so the library scan does not see it.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "pkexec, xdg-utils, ca-certificates, libcurl4 (>= 7.85)")
# The interface draws emoji in headings and notices; without a colour emoji
# font they come out as empty boxes.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-noto-color-emoji")
set(CPACK_STRIP_FILES ON)
include(CPack)
