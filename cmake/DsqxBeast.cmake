# dsqx::beast: Boost.Beast and Asio (headers only) with the settings every target of this repository
# uses them with, stated once. Link it PRIVATE to each target whose sources include Beast or Asio.
find_package(Boost 1.74 REQUIRED)
add_library(dsqx_beast INTERFACE)
add_library(dsqx::beast ALIAS dsqx_beast)
target_link_libraries(dsqx_beast INTERFACE Boost::headers Threads::Threads)
# No deprecated Asio names; Beast's string_view is std::string_view.
target_compile_definitions(dsqx_beast INTERFACE BOOST_ASIO_NO_DEPRECATED BOOST_BEAST_USE_STD_STRING_VIEW)
# GCC warns of code in Boost's headers under the sanitizers: Asio's memory fences, which ThreadSanitizer
# does not model (each of our io_contexts runs on one thread, so no handler relies on them; -Wno-tsan is
# on for every target, see DsqxTargets.cmake), and a maybe-uninitialized optional in Beast's HTTP parser
# under AddressSanitizer (GCC's warning only: clang, which builds the fuzzers, has no such option).
if(DSQX_SANITIZE STREQUAL "address")
  target_compile_options(dsqx_beast INTERFACE $<$<CXX_COMPILER_ID:GNU>:-Wno-maybe-uninitialized>)
endif()

# dsqx::beast_ssl: the same with Beast's SSL stream over Debian's OpenSSL (libssl-dev), for the targets
# that speak TLS (the table server, qx).
find_package(OpenSSL REQUIRED)
add_library(dsqx_beast_ssl INTERFACE)
add_library(dsqx::beast_ssl ALIAS dsqx_beast_ssl)
target_link_libraries(dsqx_beast_ssl INTERFACE dsqx::beast OpenSSL::SSL OpenSSL::Crypto)
