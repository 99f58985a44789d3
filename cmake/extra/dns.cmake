# vigrel-dns-serve: the resolver alone, for end-to-end tests and load runs.
if(TARGET vigrel_dns)
  add_executable(vigrel-dns-serve ${CMAKE_CURRENT_SOURCE_DIR}/tools/dns_serve.cpp)
  target_link_libraries(vigrel-dns-serve PRIVATE vigrel_dns)
endif()
