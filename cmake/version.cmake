# The program's version: the release number, "+", the checkout's short
# revision, read when the build is configured. Git's HEAD and the current
# branch's ref are configure dependencies, so a new commit re-runs the
# configuration; the text lands in one generated file (version.cpp), which
# is then the only file that recompiles. Without git (a source archive) the
# revision reads "unknown". -DVIGREL_VERSION_OVERRIDE=... replaces the whole text.
set(VIGREL_VERSION_OVERRIDE "" CACHE STRING "Version string of the build (default: release number + checkout revision)")

function(vigrel_revision out)
  set(${out} "unknown" PARENT_SCOPE)
  find_package(Git QUIET)
  if(NOT GIT_FOUND)
    return()
  endif()
  set(src "${CMAKE_CURRENT_SOURCE_DIR}")
  execute_process(COMMAND "${GIT_EXECUTABLE}" rev-parse --short=7 HEAD
    WORKING_DIRECTORY "${src}" RESULT_VARIABLE rc OUTPUT_VARIABLE rev
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT rc EQUAL 0 OR rev STREQUAL "")
    return()
  endif()
  set(${out} "${rev}" PARENT_SCOPE)
  set(watch HEAD packed-refs)
  execute_process(COMMAND "${GIT_EXECUTABLE}" symbolic-ref -q HEAD
    WORKING_DIRECTORY "${src}" RESULT_VARIABLE rc OUTPUT_VARIABLE ref
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(rc EQUAL 0 AND NOT ref STREQUAL "")
    list(APPEND watch "${ref}")
  endif()
  foreach(name IN LISTS watch)
    execute_process(COMMAND "${GIT_EXECUTABLE}" rev-parse --path-format=absolute --git-path "${name}"
      WORKING_DIRECTORY "${src}" RESULT_VARIABLE rc OUTPUT_VARIABLE path
      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(rc EQUAL 0 AND EXISTS "${path}")
      set_property(DIRECTORY "${src}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${path}")
    endif()
  endforeach()
endfunction()

if(VIGREL_VERSION_OVERRIDE STREQUAL "")
  vigrel_revision(vigrel_rev)
  set(VIGREL_VERSION_TEXT "${PROJECT_VERSION}+${vigrel_rev}")
else()
  set(VIGREL_VERSION_TEXT "${VIGREL_VERSION_OVERRIDE}")
endif()
message(STATUS "Version: ${VIGREL_VERSION_TEXT}")
# The definition is an object library of its own, linked into each program
# (with its signing key, cmake/signing_key.cmake), so another version of the
# same program needs only another copy of this one unit.
function(vigrel_version_library name text)
  set(VIGREL_VERSION_TEXT "${text}")
  set(src "${CMAKE_CURRENT_BINARY_DIR}/generated/${name}.cpp")
  configure_file("${CMAKE_CURRENT_SOURCE_DIR}/cmake/version.cpp.in" "${src}" @ONLY)
  add_library(${name} OBJECT "${src}")
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src ${CMAKE_CURRENT_BINARY_DIR}/generated)
endfunction()
vigrel_version_library(vigrel_version "${VIGREL_VERSION_TEXT}")
