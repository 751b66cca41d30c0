# Every external library the build links, found once.
set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)
find_package(Boost 1.81 EXACT REQUIRED)
# A program that sets the VRELL_STATIC_DEPS property links OpenSSL's archives and spdlog built
# from its headers in a Release build (fmt: see cmake/static_deps); every other target links the
# shared libraries. Linked statically, only the parts a program calls are mapped, and the shared
# libraries' relocated data is not dirtied at load. OpenSSL's two targets are therefore defined
# here rather than by FindOpenSSL (which then only checks the version); spdlog is reached through
# `vrell_spdlog`.
set(vrell_static_deps "$<AND:$<CONFIG:Release>,$<BOOL:$<TARGET_PROPERTY:VRELL_STATIC_DEPS>>>")
find_path(VRELL_OPENSSL_INCLUDE_DIR openssl/ssl.h REQUIRED)
find_library(VRELL_OPENSSL_SSL_SHARED NAMES ssl REQUIRED)
find_library(VRELL_OPENSSL_CRYPTO_SHARED NAMES crypto REQUIRED)
find_library(VRELL_OPENSSL_SSL_STATIC NAMES libssl.a REQUIRED)
find_library(VRELL_OPENSSL_CRYPTO_STATIC NAMES libcrypto.a REQUIRED)
add_library(OpenSSL::Crypto INTERFACE IMPORTED)
target_include_directories(OpenSSL::Crypto INTERFACE ${VRELL_OPENSSL_INCLUDE_DIR})
target_link_libraries(OpenSSL::Crypto INTERFACE
  "$<IF:${vrell_static_deps},${VRELL_OPENSSL_CRYPTO_STATIC},${VRELL_OPENSSL_CRYPTO_SHARED}>" Threads::Threads)
add_library(OpenSSL::SSL INTERFACE IMPORTED)
target_link_libraries(OpenSSL::SSL INTERFACE
  "$<IF:${vrell_static_deps},${VRELL_OPENSSL_SSL_STATIC},${VRELL_OPENSSL_SSL_SHARED}>" OpenSSL::Crypto)
find_package(OpenSSL 3 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
add_library(vrell_spdlog INTERFACE)
target_link_libraries(vrell_spdlog INTERFACE "$<IF:${vrell_static_deps},spdlog_impl,spdlog::spdlog>")
find_package(CLI11 CONFIG REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark QUIET)
find_package(PkgConfig REQUIRED)
pkg_check_modules(SECP256K1 REQUIRED IMPORTED_TARGET libsecp256k1)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)
# International host names in URLs (base/url).
pkg_check_modules(IDN2 REQUIRED IMPORTED_TARGET libidn2)

find_program(NODE_EXECUTABLE node REQUIRED)
