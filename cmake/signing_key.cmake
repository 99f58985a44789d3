# The signing key objects: vigrel_key_test (the test key, for every test
# program and test build) and, for a release build, vigrel_key_release.
# vigrel_use_program_key(target) links the key the program is built with;
# vigrel_use_test_key(target) the test key.
function(vigrel_key_library name file is_test)
  vigrel_embed(signing_key_${name} "${file}" embedded)
  set(KEY_NAME "signing_key_${name}")
  set(KEY_IS_TEST "${is_test}")
  set(src "${CMAKE_CURRENT_BINARY_DIR}/generated/signing_key_${name}.cpp")
  configure_file("${CMAKE_CURRENT_SOURCE_DIR}/cmake/signing_key.cpp.in" "${src}" @ONLY)
  add_library(vigrel_key_${name} OBJECT "${src}" "${embedded}")
endfunction()

vigrel_key_library(test "${VIGREL_TEST_KEY_FILE}" true)

if(VIGREL_TEST_SIGNING_KEY)
  set(VIGREL_PROGRAM_KEY vigrel_key_test)
else()
  set(hint "configure with -DVIGREL_SIGNING_KEY_FILE=<PEM file of the account service's public key>, \
or use a test build (-DVIGREL_TEST_SIGNING_KEY=ON, as the dev preset does)")
  if(NOT VIGREL_SIGNING_KEY_FILE)
    message(FATAL_ERROR "A release build needs the account service's signing key: ${hint}")
  endif()
  if(NOT EXISTS "${VIGREL_SIGNING_KEY_FILE}")
    message(FATAL_ERROR "Signing key file ${VIGREL_SIGNING_KEY_FILE} does not exist: ${hint}")
  endif()
  file(READ "${VIGREL_SIGNING_KEY_FILE}" release_key)
  file(READ "${VIGREL_TEST_KEY_FILE}" test_key)
  string(STRIP "${release_key}" release_key)
  string(STRIP "${test_key}" test_key)
  if(NOT release_key MATCHES "^-----BEGIN PUBLIC KEY-----")
    message(FATAL_ERROR "Signing key file ${VIGREL_SIGNING_KEY_FILE} is not a PEM public key")
  endif()
  if(release_key STREQUAL test_key)
    message(FATAL_ERROR "Signing key file ${VIGREL_SIGNING_KEY_FILE} holds the test key: ${hint}")
  endif()
  vigrel_key_library(release "${VIGREL_SIGNING_KEY_FILE}" false)
  set(VIGREL_PROGRAM_KEY vigrel_key_release)
endif()

# Each also links the build's version (cmake/version.cmake).
function(vigrel_use_program_key target)
  target_link_libraries(${target} PRIVATE ${VIGREL_PROGRAM_KEY} vigrel_version)
endfunction()

function(vigrel_use_test_key target)
  target_link_libraries(${target} PRIVATE vigrel_key_test vigrel_version)
endfunction()
