# Run by CPack after it made the packages (CPACK_POST_BUILD_SCRIPTS). CPack 3.25 writes the
# -dbgsym package's md5sums with the absolute paths of its staging folder, which dpkg and debsums
# cannot check, and gives that package no documentation folder. Both are mended here as
# debhelper makes its -dbgsym packages: md5sums of the package's own paths, and
# usr/share/doc/<package>-dbgsym a link to the folder of the package it depends on, and the
# Source field that names them as one source's packages (which lets lintian check that link when
# it is given both).
find_program(dpkg_deb dpkg-deb REQUIRED)
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "\\.ddeb$")
    continue()
  endif()
  set(tree ${CPACK_TOPLEVEL_DIRECTORY}/dbgsym-repack)
  file(REMOVE_RECURSE ${tree})
  execute_process(COMMAND ${dpkg_deb} --raw-extract ${package} ${tree} COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND ${dpkg_deb} --field ${package} Package
                  OUTPUT_VARIABLE name OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  string(REGEX REPLACE "-dbgsym$" "" main ${name})
  file(READ ${tree}/DEBIAN/control control)
  if(NOT control MATCHES "\nSource:")
    string(REGEX REPLACE "(\nPackage: [^\n]+\n)" "\\1Source: ${main}\n" control "${control}")
    file(WRITE ${tree}/DEBIAN/control "${control}")
  endif()
  file(MAKE_DIRECTORY ${tree}/usr/share/doc)
  file(CREATE_LINK ${main} ${tree}/usr/share/doc/${name} SYMBOLIC)
  file(GLOB_RECURSE files RELATIVE ${tree} ${tree}/usr/*)
  list(SORT files)
  set(sums "")
  foreach(file IN LISTS files)
    if(IS_SYMLINK ${tree}/${file})
      continue()
    endif()
    file(MD5 ${tree}/${file} sum)
    string(APPEND sums "${sum}  ${file}\n")
  endforeach()
  file(WRITE ${tree}/DEBIAN/md5sums "${sums}")
  execute_process(COMMAND ${dpkg_deb} --root-owner-group --build ${tree} ${package}
                  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE ${tree})
endforeach()
