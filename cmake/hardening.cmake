# The hardening Debian gives its own packages (dpkg-buildflags with hardening=+all), for Release
# builds, which are what is installed and packaged: position-independent executables, full RELRO
# with immediate binding, fortified libc calls, stack protector and stack-clash probes, and
# control-flow protection where the target has it. Test, sanitizer and fuzz builds
# (RelWithDebInfo) keep their own flags: the sanitizers replace the fortified calls, and the tests
# measure nothing that these flags would change.
#
# Included before any target is made, so every object of the programs gets the same flags.

option(TALVENOR_HARDENING "Harden Release builds as Debian builds its packages" ON)
if(NOT TALVENOR_HARDENING)
  return()
endif()

include(CheckCXXCompilerFlag)

set(talvenor_release "$<CONFIG:Release>")
# Only the flags this compiler takes, so another toolchain still builds.
set(talvenor_hardening_flags "")
# -Werror=format-security is a no-op, and a warning, without -Wformat, which -Wall holds.
set(CMAKE_REQUIRED_FLAGS -Wformat)
foreach(flag IN ITEMS -fstack-protector-strong -fstack-clash-protection -fcf-protection
                      -Werror=format-security)
  string(MAKE_C_IDENTIFIER "TALVENOR_HAS${flag}" known)
  check_cxx_compiler_flag(${flag} ${known})
  if(${known})
    list(APPEND talvenor_hardening_flags ${flag})
  endif()
endforeach()
unset(CMAKE_REQUIRED_FLAGS)
# A fortify level given from outside (CPPFLAGS from dpkg-buildflags) would be redefined: take
# ours. Fortified calls need the optimiser, which Release has. The sanitizers bring their own
# checked calls, so not with them.
if(NOT TALVENOR_SANITIZE)
  list(APPEND talvenor_hardening_flags -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=3)
endif()
# Debug symbols, as Debian's builds have them: the package splits them off into its -dbgsym
# package, and `cmake --install --strip` leaves them behind.
list(APPEND talvenor_hardening_flags -g)
# Paths in the debug symbols relative to the checkout, so two builds of one commit match.
list(APPEND talvenor_hardening_flags "-ffile-prefix-map=${PROJECT_SOURCE_DIR}=.")
# Debian's compiler makes PIE by default; asking keeps it so with any other. Every library here
# is static and linked into a program, so -fPIE (not -fPIC, which would make their calls
# interposable) is right for all of them.
list(APPEND talvenor_hardening_flags -fPIE)
add_compile_options("$<${talvenor_release}:${talvenor_hardening_flags}>")
add_link_options("$<${talvenor_release}:-pie;LINKER:-z,relro,-z,now>")
