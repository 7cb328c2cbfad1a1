find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED CONFIG COMPONENTS headers)
find_package(OpenSSL 3 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(yaml-cpp REQUIRED)
# Header blocks of the SPDY port-forward tunnel are zlib streams.
find_package(ZLIB REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)
pkg_check_modules(LIBSSH REQUIRED IMPORTED_TARGET libssh)
# Argon2 for PuTTY v3 key files (OpenSSL 3.0 has no Argon2).
pkg_check_modules(ARGON2 REQUIRED IMPORTED_TARGET libargon2)
# The credential store (Secret Service).
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
# The desktop window backend; without a display stack the program still
# builds and runs with --serve.
pkg_check_modules(GTK IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1 ayatana-appindicator3-0.1 libnotify)
# The window smoke test closes the window the way a window manager asks to.
pkg_check_modules(X11 IMPORTED_TARGET x11)
# The benchmarks share the tests' fixtures (real peers started per run), which
# report through GoogleTest.
if(ORVU_BUILD_TESTS OR ORVU_BUILD_BENCH)
  find_package(GTest REQUIRED)
endif()
if(ORVU_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
