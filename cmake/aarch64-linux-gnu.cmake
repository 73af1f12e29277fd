# Cross build for 64-bit Arm Linux with Debian's cross toolchain (g++-aarch64-linux-gnu) against
# the arm64 multiarch glibc (libc6-dev:arm64 in /usr/lib/aarch64-linux-gnu):
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake -DCB_STATIC=ON -DCB_TESTS=OFF ...
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
# Multiarch: the arm64 libraries sit beside the native ones, so no sysroot; this makes the
# find_* calls look in /usr/lib/aarch64-linux-gnu.
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
# The cross compiler looks in its own glibc (libc6-dev-arm64-cross, an older build) first: the
# multiarch one, at the native glibc's version, is taken instead, start files included. Its
# headers too (they differ: the _FORTIFY_SOURCE wrappers, for one): the standard include
# directories without the cross glibc's, in the compiler's order. scripts/openssl builds the
# aarch64 OpenSSL the same way.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-B/usr/lib/aarch64-linux-gnu/")
set(_cb_gcc /usr/lib/gcc-cross/aarch64-linux-gnu/12)
set(_cb_cxx /usr/aarch64-linux-gnu/include/c++/12)
set(CMAKE_CXX_FLAGS_INIT "-nostdinc -isystem ${_cb_cxx} -isystem ${_cb_cxx}/aarch64-linux-gnu \
-isystem ${_cb_cxx}/backward -isystem ${_cb_gcc}/include -isystem /usr/include/aarch64-linux-gnu \
-isystem /usr/include")
# pkg-config (FindOpenSSL asks it for hints) must describe arm64 libraries, not native ones.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static)
