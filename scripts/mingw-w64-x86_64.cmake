# Cross-compiling for 64-bit Windows with Debian's MinGW-w64 (posix thread model: std::thread and
# std::mutex need it). Used by scripts/windows-deps.sh for the libraries and by the project's own
# Windows build; FL_WINDOWS_DEPS names the folder the libraries were installed into.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(fl_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${fl_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${fl_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${fl_mingw}-windres)
set(CMAKE_AR ${fl_mingw}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${fl_mingw}-ranlib CACHE FILEPATH "")

# Libraries and headers only from the MinGW sysroot and the cached Windows libraries; programs
# (wx-config, pkg-config, Wine) from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${fl_mingw})
if(NOT DEFINED FL_WINDOWS_DEPS AND DEFINED ENV{FL_WINDOWS_DEPS})
  set(FL_WINDOWS_DEPS $ENV{FL_WINDOWS_DEPS})
endif()
if(DEFINED FL_WINDOWS_DEPS)
  # The cache folder above it too: wx's in-place build tree (before its install) is found there.
  get_filename_component(fl_windows_deps_cache ${FL_WINDOWS_DEPS} DIRECTORY)
  list(APPEND CMAKE_FIND_ROOT_PATH ${FL_WINDOWS_DEPS} ${fl_windows_deps_cache})
  set(ENV{PKG_CONFIG_LIBDIR} ${FL_WINDOWS_DEPS}/lib/pkgconfig)
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
