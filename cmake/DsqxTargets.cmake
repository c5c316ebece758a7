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
