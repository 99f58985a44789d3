# Unit tests: one executable per subsystem folder under tests/unit/, linked
# against that subsystem's library (and so its lower layers).
foreach(sub IN LISTS VIGREL_LAYERS)
  if(NOT GTest_FOUND)
    break()
  endif()
  file(GLOB_RECURSE tsrcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/unit/${sub}/*.cpp")
  if(tsrcs AND TARGET vigrel_${sub})
    add_executable(unit_${sub} ${tsrcs})
    # The test helpers (fake account service, test signer) use these directly.
    target_link_libraries(unit_${sub} PRIVATE vigrel_${sub} GTest::gmock GTest::gtest_main
      PkgConfig::HTTPLIB OpenSSL::SSL OpenSSL::Crypto)
    vigrel_use_test_key(unit_${sub})
    target_include_directories(unit_${sub} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
    target_compile_definitions(unit_${sub} PRIVATE
      VIGREL_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}"
      VIGREL_BINARY_DIR="${CMAKE_CURRENT_BINARY_DIR}")
    add_test(NAME unit_${sub} COMMAND unit_${sub} --gtest_brief=1)
    set_tests_properties(unit_${sub} PROPERTIES TIMEOUT 600 LABELS unit)
  endif()
endforeach()

# Fuzz targets: fuzz/<sub>_<name>.cpp defines LLVMFuzzerTestOneInput and links
# vigrel_<sub>. Every build replays fuzz/corpus/<sub>_<name>/ as a normal test;
# with VIGREL_FUZZ=ON (clang) the libFuzzer binaries are built as well.
file(GLOB fuzz_srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/fuzz/*.cpp")
list(FILTER fuzz_srcs EXCLUDE REGEX "/replay_main\\.cpp$")
foreach(f IN LISTS fuzz_srcs)
  get_filename_component(target ${f} NAME_WE)
  string(REGEX MATCH "^[a-z]+" sub "${target}")
  if(NOT TARGET vigrel_${sub})
    continue()
  endif()
  add_executable(replay_${target} ${f} "${CMAKE_CURRENT_SOURCE_DIR}/fuzz/replay_main.cpp")
  target_link_libraries(replay_${target} PRIVATE vigrel_${sub})
  vigrel_use_test_key(replay_${target})
  # Harnesses may sign their inputs with the test key (tests/support).
  target_include_directories(replay_${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  target_compile_definitions(replay_${target} PRIVATE VIGREL_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}")
  add_test(NAME fuzz_replay_${target}
           COMMAND replay_${target} "${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/${target}")
  set_tests_properties(fuzz_replay_${target} PROPERTIES TIMEOUT 300 LABELS fuzz)
  if(VIGREL_FUZZ)
    add_executable(fuzz_${target} ${f})
    target_compile_options(fuzz_${target} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_options(fuzz_${target} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_libraries(fuzz_${target} PRIVATE vigrel_${sub})
    vigrel_use_test_key(fuzz_${target})
    target_include_directories(fuzz_${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
    target_compile_definitions(fuzz_${target} PRIVATE VIGREL_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}")
  endif()
endforeach()

# End-to-end tests: the built binary against real peers, with Debian's
# python3. Each file is its own test, so ctest -j runs them side by side.
# The fake account signs with the test key, so only a program that trusts it
# can be tested this way.
file(GLOB e2e_tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/e2e/test_*.py")
if(e2e_tests AND NOT VIGREL_TEST_SIGNING_KEY)
  message(STATUS "End-to-end tests left out: the program trusts the release key, not the test key")
  set(e2e_tests "")
endif()
foreach(t IN LISTS e2e_tests)
  get_filename_component(name ${t} NAME_WE)
  string(REGEX REPLACE "^test_" "" name "${name}")
  add_test(NAME e2e_${name}
           COMMAND /usr/bin/python3 -m pytest -q -p no:cacheprovider ${t})
  set_tests_properties(e2e_${name} PROPERTIES TIMEOUT 900 LABELS e2e
    ENVIRONMENT "VIGREL_BIN=$<TARGET_FILE:lumivale-vigrel>;VIGREL_BUILD_DIR=${CMAKE_CURRENT_BINARY_DIR};PYTHONDONTWRITEBYTECODE=1")
endforeach()
