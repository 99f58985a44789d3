# vigrel-system-dns: the system-DNS takeover alone, for end-to-end tests.
if(TARGET vigrel_platform AND NOT WIN32)
  add_executable(vigrel-system-dns ${CMAKE_CURRENT_SOURCE_DIR}/tools/system_dns.cpp)
  target_link_libraries(vigrel-system-dns PRIVATE vigrel_platform)
endif()
