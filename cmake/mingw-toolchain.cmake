# Cross builds for Windows x86_64 with Debian's mingw-w64 g++
# (g++-mingw-w64-x86-64), as .ci/cross runs them. The interpreter's headers
# and import library are named on the command line (Python_INCLUDE_DIR,
# Python_LIBRARY): nothing of the build machine is found for the target.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
# CPython's Windows pyconfig.h sets MS_WIN64, and with it 64-bit pointers and
# sizes, only from MSVC's own defines before 3.13: a 64-bit build with another
# compiler defines it (src/rules_python.hpp stops a build whose sizes differ).
set(CMAKE_CXX_FLAGS_INIT "-DMS_WIN64")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
