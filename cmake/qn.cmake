# Helpers shared by every folder.
#
# qn_library(NAME SOURCES a.cc b.cc LIBS dep1 dep2)
#   A static library whose headers are included as "folder/file.h" from src/.
# qn_test(NAME SOURCES a_test.cc LIBS dep1 [LABELS concurrency integration])
#   A GoogleTest program registered with CTest. Under QN_SANITIZE=thread only tests labelled
#   "concurrency" are built by default.
# qn_program(NAME SOURCES main.cc LIBS dep1)
# qn_fuzz(NAME SOURCES a_fuzz.cc LIBS dep1 SEEDS folder1 folder2)
#   A libFuzzer target, built with QN_FUZZ on (clang) as part of the target fuzz_targets;
#   scripts/fuzz.sh runs each one from its seed folders (relative to the source tree), listed
#   for it in <build>/fuzz-targets.txt. In the other builds with tests (ThreadSanitizer aside) the
#   same entry point is linked to a replay driver, and the test NAME_seeds runs it once over
#   every seed.

function(qn_library name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(${name} PUBLIC ${A_LIBS} Threads::Threads)
endfunction()

set(QN_TEST_CLOUD_ENV
    "GCE_METADATA_HOST=127.0.0.1:1;AWS_EC2_METADATA_SERVICE_ENDPOINT=http://127.0.0.1:1;GCP_MONITORING_ENDPOINT=http://127.0.0.1:1;CLOUDSDK_CONFIG=/nonexistent/qn-test-gcloud")

function(qn_test name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT QN_BUILD_TESTS)
    return()
  endif()
  set(_tsan_excluded FALSE)
  if(QN_SANITIZE STREQUAL "thread" AND NOT "concurrency" IN_LIST A_LABELS)
    set(_tsan_excluded TRUE)
  endif()
  if(_tsan_excluded)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gtest GTest::gmock GTest::gtest_main
                        Threads::Threads)
  if(QN_SANITIZE STREQUAL "address")
    # The test programs' own code goes without the null and alignment checks, which cost a third
    # of the compile time of a test file (every assertion macro is full of pointer accesses); a
    # null access still stops under AddressSanitizer. The code under test keeps every check.
    target_compile_options(${name} PRIVATE -fno-sanitize=alignment,null)
  endif()
  add_test(NAME ${name} COMMAND ${name})
  if("concurrency" IN_LIST A_LABELS)
    add_dependencies(concurrency_tests ${name})
  endif()
  # Every agent a test starts reaches the cloud metadata services and Google's API on loopback
  # (a port nothing listens on) unless the test points them at its own fakes; the helper that
  # starts the agent refuses to run it without them.
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT "QN_SOURCE_DIR=${CMAKE_SOURCE_DIR};QN_BINARY_DIR=${CMAKE_BINARY_DIR};${QN_TEST_CLOUD_ENV}"
    TIMEOUT 300)
  if(A_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS}")
  endif()
endfunction()

function(qn_program name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${name} PRIVATE ${A_LIBS} Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
endfunction()

function(qn_fuzz name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS;SEEDS" ${ARGN})
  if(NOT A_SEEDS)
    message(FATAL_ERROR "qn_fuzz(${name}) needs SEEDS")
  endif()
  if(QN_FUZZ)
    add_executable(${name} ${A_SOURCES})
    target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${name} PRIVATE ${A_LIBS} Threads::Threads)
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
    add_dependencies(fuzz_targets ${name})
    list(JOIN A_SEEDS " " _seeds)
    set_property(GLOBAL APPEND PROPERTY QN_FUZZ_TARGETS "${name} ${_seeds}")
    return()
  endif()
  if(NOT QN_BUILD_TESTS OR QN_SANITIZE STREQUAL "thread")
    return()
  endif()
  add_executable(${name}_replay ${A_SOURCES})
  target_include_directories(${name}_replay PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${name}_replay PRIVATE ${A_LIBS} qn_fuzz_replay Threads::Threads)
  list(TRANSFORM A_SEEDS PREPEND ${CMAKE_SOURCE_DIR}/ OUTPUT_VARIABLE _seed_paths)
  add_test(NAME ${name}_seeds COMMAND ${name}_replay ${_seed_paths})
  set_tests_properties(${name}_seeds PROPERTIES TIMEOUT 300 LABELS fuzz)
endfunction()
