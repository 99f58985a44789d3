# The Windows build also makes the programs scripts/test-wine.sh runs.
if(WIN32)
  add_subdirectory(${CMAKE_CURRENT_SOURCE_DIR}/tests/wine ${CMAKE_BINARY_DIR}/wine)
endif()
