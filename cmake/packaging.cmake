# What `cmake --install` puts where, and the Debian package `cpack -G DEB` makes of it. The
# package follows Debian's own rules (lintian -I --pedantic has nothing to say about it, as
# scripts/test-package.sh checks): compressed manual pages and changelog, a machine-readable
# copyright file, stripped programs with their debug symbols in a -dbgsym package beside it.

include(GNUInstallDirs)

set(TALVENOR_PACKAGE_MAINTAINER "talvenor-screen-capture maintainers <maintainers@talvenor.example>"
    CACHE STRING "Maintainer field of the Debian package: Name <address>")
set(TALVENOR_PACKAGE_HOMEPAGE "https://talvenor.example/screen-capture"
    CACHE STRING "Homepage field of the Debian package")

set(talvenor_programs talvenor-screen-capture)
if(TARGET talvenor-list-displays)
  list(APPEND talvenor_programs talvenor-list-displays)
endif()
install(TARGETS ${talvenor_programs})

# Debian keeps manual pages and changelogs gzipped at the highest level, without the name and
# time gzip would otherwise store, so that two builds give the same bytes.
find_program(TALVENOR_GZIP gzip REQUIRED)
set(talvenor_packaging_dir ${PROJECT_BINARY_DIR}/packaging)
set(talvenor_compressed "")
function(talvenor_gzip source output)
  add_custom_command(OUTPUT ${output}
    COMMAND ${TALVENOR_GZIP} -9 -n -c ${source} > ${output}
    DEPENDS ${source}
    COMMENT "Compressing ${source}"
    VERBATIM)
  set(talvenor_compressed ${talvenor_compressed} ${output} PARENT_SCOPE)
endfunction()
foreach(program IN LISTS talvenor_programs)
  talvenor_gzip(${PROJECT_SOURCE_DIR}/docs/man/${program}.1 ${talvenor_packaging_dir}/${program}.1.gz)
  install(FILES ${talvenor_packaging_dir}/${program}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()

# The changelog names the version the package carries: one number, kept in one place here.
file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/changelog talvenor_changelog_top LIMIT_COUNT 1)
if(NOT talvenor_changelog_top MATCHES "^talvenor-screen-capture \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog starts with '${talvenor_changelog_top}', "
                      "not an entry for version ${PROJECT_VERSION}")
endif()
talvenor_gzip(${PROJECT_SOURCE_DIR}/packaging/changelog ${talvenor_packaging_dir}/changelog.gz)
install(FILES ${talvenor_packaging_dir}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
add_custom_target(talvenor_packaging_files ALL DEPENDS ${talvenor_compressed})

# The copyright file in the machine-readable form (DEP-5), made from LICENSE so the two never
# differ: its notice line, and the permission text below it as the licence's body. The licence
# is the one Debian names Expat (there are several MIT licences).
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE)
file(READ ${PROJECT_SOURCE_DIR}/LICENSE talvenor_license)
if(NOT talvenor_license MATCHES "Copyright \\(c\\) ([^\n]+)\n\n(.+)$")
  message(FATAL_ERROR "LICENSE has no 'Copyright (c) ...' line followed by the licence text")
endif()
set(talvenor_notice ${CMAKE_MATCH_1})
string(STRIP "${CMAKE_MATCH_2}" talvenor_license_body)
# DEP-5 continuation lines start with a blank, and an empty line there is a lone full stop.
string(REGEX REPLACE "\n\n" "\n.\n" talvenor_license_body "${talvenor_license_body}")
string(REGEX REPLACE "\n" "\n " talvenor_license_body "${talvenor_license_body}")
file(WRITE ${talvenor_packaging_dir}/copyright
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: talvenor-screen-capture
Source: ${TALVENOR_PACKAGE_HOMEPAGE}

Files: *
Copyright: ${talvenor_notice}
License: Expat

License: Expat
 ${talvenor_license_body}
")
install(FILES ${talvenor_packaging_dir}/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

# cpack -G DEB: the library dependencies come from the installed binaries (dpkg-shlibdeps, from
# dpkg-dev). The desktop portal's backend runs PipeWire's client inside the tool, which reads
# PipeWire's client.conf (pipewire-bin) and loads its protocol and stream modules
# (libpipewire-0.3-modules) at run time; without them only that backend fails, with its own line.
# Any desktop that offers the portal's screen cast runs PipeWire and has both, while X11 and
# wlroots capture need neither: they are recommended, not required. The portal itself and
# PipeWire's daemon are parts of the user's session, not of this tool: suggested.
set(CPACK_PACKAGE_NAME talvenor-screen-capture)
set(CPACK_PACKAGE_VENDOR "The talvenor-screen-capture authors")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "screen capture helper streaming raw NV12 frames to its parent")
set(CPACK_PACKAGE_DESCRIPTION [[
A command-line helper that a parent application starts to capture one
monitor. It writes whole NV12 frames (BT.709, video range) of the requested
size to standard output at 30 or 60 frames a second, and reports every
failure as one line on standard error.
.
It captures X11 desktops through XCB (MIT-SHM, RandR, DAMAGE, XFixes),
wlroots compositors such as sway through their screencopy protocol, and
other Wayland desktops such as GNOME and KDE through the desktop portal's
screen cast and PipeWire, where the portal's dialog asks once per monitor
and the grant is kept.
.
talvenor-list-displays prints the monitors it can capture, with the
identifier to pass.]])
set(CPACK_PACKAGE_HOMEPAGE_URL ${TALVENOR_PACKAGE_HOMEPAGE})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${TALVENOR_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pipewire-bin, libpipewire-0.3-modules")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "xdg-desktop-portal, pipewire")
# The debug symbols go to talvenor-screen-capture-dbgsym (a .ddeb, as Debian names them), found
# through the build ID; the programs themselves are stripped when that package is split off, so
# CPack must not strip them first.
set(CPACK_STRIP_FILES OFF)
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
# Before the split: the compiler's version notes (.comment), which Debian's strip removes too.
find_program(TALVENOR_OBJCOPY NAMES ${CMAKE_OBJCOPY} objcopy REQUIRED)
set(CPACK_TALVENOR_OBJCOPY ${TALVENOR_OBJCOPY})
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/package-strip-comments.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/package-fix-dbgsym.cmake)
include(CPack)
