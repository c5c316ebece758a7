# Shared build settings for every target of this repository.

# Sanitizers apply to the whole build, so that libraries, plug-ins and tests agree on the runtime.
macro(dsqx_apply_sanitizers)
  if(DSQX_SANITIZE STREQUAL "thread")
    # -Wno-tsan: Boost.Asio's headers use atomic_thread_fence, which GCC warns TSan does not model;
    # our own code uses no fences.
    add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
    add_link_options(-fsanitize=thread)
  elseif(DSQX_SANITIZE STREQUAL "address")
    add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
  elseif(NOT DSQX_SANITIZE STREQUAL "")
    message(FATAL_ERROR "DSQX_SANITIZE must be empty, 'thread' or 'address', not '${DSQX_SANITIZE}'")
  endif()
endmacro()

# Warnings for our own code only (not for third-party headers).
function(dsqx_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
endfunction()

# One GoogleTest binary per component; each test runs in its own process.
function(dsqx_add_gtest target)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  dsqx_warnings(${target})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120 ${ARG_PROPERTIES})
endfunction()

# A libFuzzer harness, for DSQX_FUZZ builds (clang): NAME from SOURCES (which define
# LLVMFuzzerTestOneInput), with the seed inputs in CORPUS and the dictionary DICT. scripts/fuzz runs
# every harness declared this way; target dsqx_fuzzers builds them all.
function(dsqx_add_fuzzer name)
  cmake_parse_arguments(ARG "" "CORPUS;DICT" "SOURCES;LIBS;INCLUDES;DEFINITIONS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  dsqx_warnings(${name})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_include_directories(${name} PRIVATE ${ARG_INCLUDES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  target_compile_definitions(${name} PRIVATE ${ARG_DEFINITIONS})
  add_dependencies(dsqx_fuzzers ${name})
  # One line per harness for scripts/fuzz: name, executable, seed corpus, dictionary.
  file(APPEND ${CMAKE_BINARY_DIR}/fuzzers.tsv
       "${name}\t${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/${name}\t${ARG_CORPUS}\t${ARG_DICT}\n")
endfunction()
