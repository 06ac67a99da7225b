# Every outside dependency, found the standard way. A missing one stops the
# configure step with the package's own message. To add a dependency, add one
# find line here and its imported target to VORN_DEPENDENCY_TARGETS.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(ZLIB REQUIRED)
pkg_check_modules(VORN_CURL REQUIRED IMPORTED_TARGET GLOBAL libcurl)
pkg_check_modules(VORN_CRYPTOPP REQUIRED IMPORTED_TARGET GLOBAL libcrypto++)

set(VORN_DEPENDENCY_TARGETS
  Threads::Threads OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB
  PkgConfig::VORN_CURL PkgConfig::VORN_CRYPTOPP)
# find_dependency lines of the installed package configuration.
set(VORN_DEPENDENCY_PACKAGES "Threads;OpenSSL;ZLIB")
set(VORN_DEPENDENCY_PKGCONFIG "libcurl;libcrypto++")
