# Cross-compiling for 64-bit Windows with Debian's mingw-w64, in its POSIX-threads variant
# (std::thread, std::jthread and std::mutex need it).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ZEL_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ZEL_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ZEL_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${ZEL_MINGW_PREFIX}-windres)

# The cross-built dependencies' prefix (scripts/windows-deps) comes in as -DCMAKE_FIND_ROOT_PATH.
list(APPEND CMAKE_FIND_ROOT_PATH /usr/${ZEL_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Programs built here run under Wine on this machine.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/lib/wine/wine64)

# pkg-config looks in the cross roots only, never in the build machine's own libraries. The
# environment is the process's, so the toolchain's reading inside a try_compile (which has no
# cross-built prefix) must leave it alone.
get_property(zel_in_try_compile GLOBAL PROPERTY IN_TRY_COMPILE)
if(NOT zel_in_try_compile)
  set(zel_pkg_config_dirs "")
  foreach(root IN LISTS CMAKE_FIND_ROOT_PATH)
    list(APPEND zel_pkg_config_dirs ${root}/lib/pkgconfig)
  endforeach()
  list(REMOVE_DUPLICATES zel_pkg_config_dirs)
  list(JOIN zel_pkg_config_dirs ":" zel_pkg_config_dirs)
  set(ENV{PKG_CONFIG_LIBDIR} "${zel_pkg_config_dirs}")
  set(ENV{PKG_CONFIG_PATH} "")
endif()
