# Cross build for 64-bit Windows with Debian's mingw-w64 toolchain, posix threads variant
# (g++-mingw-w64-x86-64-posix: std::thread needs it), against OpenSSL built by scripts/openssl:
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/x86_64-w64-mingw32.cmake -DCB_STATIC=ON -DCB_TESTS=OFF \
#     -DCB_OPENSSL_ROOT="$(scripts/openssl mingw64)" ...
# The executables run under wine64 (Debian's), which CMAKE_CROSSCOMPILING_EMULATOR names.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# No pkg-config file of the build machine describes a Windows library.
set(ENV{PKG_CONFIG_LIBDIR} "")
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/lib/wine/wine64)
