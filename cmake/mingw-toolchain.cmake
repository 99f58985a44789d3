# Cross-compiling for 64-bit Windows with Debian's mingw-w64 (POSIX threads).
#
# The static libraries the program links come from
# scripts/build-windows-deps.sh: VIGREL_MINGW_PREFIX (a cache variable or
# the environment) names their prefix, else the one that script built last.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

if(NOT VIGREL_MINGW_PREFIX AND DEFINED ENV{VIGREL_MINGW_PREFIX})
  set(VIGREL_MINGW_PREFIX "$ENV{VIGREL_MINGW_PREFIX}")
endif()
if(NOT VIGREL_MINGW_PREFIX)
  if(DEFINED ENV{VIGREL_CACHE_DIR})
    set(_vigrel_cache "$ENV{VIGREL_CACHE_DIR}")
  elseif(DEFINED ENV{XDG_CACHE_HOME})
    set(_vigrel_cache "$ENV{XDG_CACHE_HOME}/lumivale-vigrel")
  else()
    set(_vigrel_cache "$ENV{HOME}/.cache/lumivale-vigrel")
  endif()
  if(EXISTS "${_vigrel_cache}/mingw-current")
    file(STRINGS "${_vigrel_cache}/mingw-current" VIGREL_MINGW_PREFIX LIMIT_COUNT 1)
  endif()
endif()
set(VIGREL_MINGW_PREFIX "${VIGREL_MINGW_PREFIX}" CACHE PATH "Prefix of the static Windows libraries")

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${VIGREL_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
