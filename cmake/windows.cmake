# The libraries of the Windows build, under the target names the Linux build
# uses, so every layer links alike: the static prefix made by
# scripts/build-windows-deps.sh (OpenSSL, libcurl with nghttp2, RE2,
# cpp-httplib), and the header-only libraries from this machine's Debian
# headers (Asio, nlohmann/json, {fmt} in header-only mode).
if(NOT VIGREL_MINGW_PREFIX OR NOT EXISTS "${VIGREL_MINGW_PREFIX}/.complete")
  message(FATAL_ERROR "The static Windows libraries are missing "
    "(VIGREL_MINGW_PREFIX is \"${VIGREL_MINGW_PREFIX}\"): run scripts/build-windows-deps.sh first")
endif()

find_package(Threads REQUIRED)
set(OPENSSL_USE_STATIC_LIBS ON)
set(OPENSSL_ROOT_DIR "${VIGREL_MINGW_PREFIX}")
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED CONFIG)
find_package(re2 REQUIRED CONFIG)
# The DNS-over-HTTPS client's HTTP/2 (libcurl links the same library).
find_library(VIGREL_NGHTTP2_LIB NAMES libnghttp2.a nghttp2 PATHS "${VIGREL_MINGW_PREFIX}/lib" NO_DEFAULT_PATH REQUIRED)
add_library(PkgConfig::NGHTTP2 STATIC IMPORTED)
set_target_properties(PkgConfig::NGHTTP2 PROPERTIES
  IMPORTED_LOCATION "${VIGREL_NGHTTP2_LIB}"
  INTERFACE_INCLUDE_DIRECTORIES "${VIGREL_MINGW_PREFIX}/include"
  INTERFACE_COMPILE_DEFINITIONS NGHTTP2_STATICLIB)

# Debian's header-only libraries, seen through links so that nothing else of
# /usr/include (the build machine's C library) is on the include path.
set(_host_headers "${CMAKE_BINARY_DIR}/host-headers")
file(MAKE_DIRECTORY "${_host_headers}")
foreach(h fmt nlohmann asio asio.hpp)
  if(NOT EXISTS "/usr/include/${h}")
    message(FATAL_ERROR "/usr/include/${h} is missing (scripts/install-deps.sh installs it)")
  endif()
  if(NOT EXISTS "${_host_headers}/${h}")
    file(CREATE_LINK "/usr/include/${h}" "${_host_headers}/${h}" SYMBOLIC)
  endif()
endforeach()

add_library(fmt::fmt INTERFACE IMPORTED)
set_target_properties(fmt::fmt PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${_host_headers}"
  INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${_host_headers}"
  INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${_host_headers}"
  INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${_host_headers}")
add_library(PkgConfig::RE2 INTERFACE IMPORTED)
set_target_properties(PkgConfig::RE2 PROPERTIES INTERFACE_LINK_LIBRARIES re2::re2)
# Host names beyond ASCII go through Windows' own IDN conversion.
add_library(PkgConfig::IDN2 INTERFACE IMPORTED)
set_target_properties(PkgConfig::IDN2 PROPERTIES INTERFACE_LINK_LIBRARIES normaliz)
add_library(PkgConfig::HTTPLIB INTERFACE IMPORTED)
set_target_properties(PkgConfig::HTTPLIB PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${VIGREL_MINGW_PREFIX}/include"
  INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${VIGREL_MINGW_PREFIX}/include"
  INTERFACE_LINK_LIBRARIES "OpenSSL::SSL;ws2_32;crypt32")

# Windows 10 and later; the W forms of the system calls; no min/max macros,
# and no wincrypt.h through windows.h (its names clash with OpenSSL's).
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE NOMINMAX WIN32_LEAN_AND_MEAN _POSIX_THREAD_SAFE_FUNCTIONS)
# Everything static: the executable needs only the system's own DLLs.
add_link_options(-static)
link_libraries(ws2_32 mswsock iphlpapi crypt32 bcrypt advapi32 user32 wtsapi32 shell32 ole32)
