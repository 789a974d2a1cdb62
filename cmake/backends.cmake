# Which backends a build holds. Each is ON (its libraries must be found), OFF, or AUTO (built
# where its libraries are found), so a plain configure on a desktop gets every backend it can and
# a packager can insist on one.

find_package(PkgConfig REQUIRED)

# Declares TALVENOR_<name> and, once the pkg-config modules are looked for, sets
# TALVENOR_<name>_ENABLED. An ON backend whose modules are missing stops the configure with the
# list of what is missing.
function(talvenor_backend name summary)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "MODULES;REQUIRES")
  set(TALVENOR_${name} AUTO CACHE STRING "${summary}: ON, OFF or AUTO (built where its libraries are found)")
  set_property(CACHE TALVENOR_${name} PROPERTY STRINGS ON OFF AUTO)
  set(choice ${TALVENOR_${name}})
  if(NOT choice MATCHES "^(ON|OFF|AUTO)$")
    message(FATAL_ERROR "TALVENOR_${name} is '${choice}'; it takes ON, OFF or AUTO")
  endif()
  set(enabled OFF)
  if(NOT choice STREQUAL "OFF")
    set(missing "")
    foreach(backend IN LISTS arg_REQUIRES)
      if(NOT TALVENOR_${backend}_ENABLED)
        list(APPEND missing "the ${backend} backend (TALVENOR_${backend})")
      endif()
    endforeach()
    foreach(module IN LISTS arg_MODULES)
      pkg_check_modules(talvenor_probe_${module} QUIET ${module})
      if(NOT talvenor_probe_${module}_FOUND)
        list(APPEND missing ${module})
      endif()
    endforeach()
    if(missing STREQUAL "")
      set(enabled ON)
    elseif(choice STREQUAL "ON")
      list(JOIN missing ", " missing)
      message(FATAL_ERROR "TALVENOR_${name}=ON, but ${summary} needs what this system lacks: "
                          "${missing} (scripts/install-deps.sh installs the Debian packages)")
    endif()
  endif()
  set(TALVENOR_${name}_ENABLED ${enabled} PARENT_SCOPE)
  message(STATUS "Backend ${name}: ${enabled} (TALVENOR_${name}=${choice})")
endfunction()

talvenor_backend(X11 "capture on an X server through XCB"
  MODULES xcb xcb-shm xcb-randr xcb-damage xcb-xfixes)
talvenor_backend(WAYLAND "capture on wlroots compositors through wlr-screencopy"
  MODULES wayland-client wayland-scanner wayland-protocols)
talvenor_backend(PORTAL "capture on other Wayland desktops through the screen-cast portal and PipeWire"
  MODULES libpipewire-0.3 libsystemd
  REQUIRES WAYLAND)
