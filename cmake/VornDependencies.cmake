# Every outside dependency, found the standard way. A missing one stops the
# configure step with the package's own message. To add a dependency, add one
# find line here and its imported target to VORN_PUBLIC_DEPENDENCY_TARGETS when
# a public header needs it (then also to vornConfig.cmake.in and the Requires
# of vorn.pc.in), else to VORN_PRIVATE_DEPENDENCY_TARGETS.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(ZLIB REQUIRED)
pkg_check_modules(VORN_CURL REQUIRED IMPORTED_TARGET GLOBAL libcurl)
pkg_check_modules(VORN_CRYPTOPP REQUIRED IMPORTED_TARGET GLOBAL libcrypto++)

# Public headers use pthreads (inline lock guards) and OpenSSL's AES key type.
set(VORN_PUBLIC_DEPENDENCY_TARGETS Threads::Threads OpenSSL::Crypto)
# Used inside the libraries only: an application neither sees nor links them.
set(VORN_PRIVATE_DEPENDENCY_TARGETS
  OpenSSL::SSL ZLIB::ZLIB PkgConfig::VORN_CURL PkgConfig::VORN_CRYPTOPP)
# Code built from the sources or the internal headers (tests, fuzzers,
# benchmarks) needs both.
set(VORN_DEPENDENCY_TARGETS
  ${VORN_PUBLIC_DEPENDENCY_TARGETS} ${VORN_PRIVATE_DEPENDENCY_TARGETS})
