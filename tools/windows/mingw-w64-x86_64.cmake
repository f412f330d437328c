# Cross-compiling for Windows x64 with Debian's MinGW-w64 (g++-mingw-w64-x86-64):
# the compiler side of `make windows-check`.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)
# The posix-threads flavour: it has std::thread and std::mutex, as MSVC does
# (the win32 flavour of GCC 12 has neither); winpthreads is linked statically.
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
# Programs (the build interpreter) come from the build machine; libraries
# and headers only from the target's root or from explicit paths.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
