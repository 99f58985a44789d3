# vigrel-dns-serve: the resolver alone, for end-to-end tests and load runs.
if(TARGET vigrel_dns)
  add_executable(vigrel-dns-serve ${CMAKE_CURRENT_SOURCE_DIR}/tools/dns_serve.cpp)
  target_link_libraries(vigrel-dns-serve PRIVATE vigrel_dns)
  vigrel_use_program_key(vigrel-dns-serve)
  # clang 14's UBSan function-type check cannot compile C++20 coroutines
  # ("Cannot represent a difference across sections"); it adds nothing the
  # other checks miss for code without function-pointer casts.
  target_compile_options(vigrel_dns PRIVATE $<$<CXX_COMPILER_ID:Clang>:-fno-sanitize=function>)
endif()
