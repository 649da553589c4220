# Cross builds with zig's clang toolchain (the PyPI package ziglang), which
# carries the macOS and Windows system headers and libc++: .ci/cross uses it.
#
# From the environment, which CMake's own compiler checks see too:
#   ZIG_TARGET    zig's target triple: aarch64-macos.11.0, x86_64-macos.11.0
#                 (the minimum OS rides on it), x86_64-windows-gnu
#   ZIG_WRAPPERS  the folder of the scripts zig-c++, zig-ar and zig-ranlib,
#                 which call zig for that target (.ci/cross writes them)
#
# Also read as the rules override of the C++ language (after the platform's
# own rules): zig's linker crashes on -bundle, CMake's way to link a macOS
# module, so the modules are linked as shared libraries, which a macOS
# interpreter loads alike; -undefined dynamic_lookup, which leaves the
# interpreter's symbols to the loader, comes with Python's module target.
if(CMAKE_SHARED_MODULE_CREATE_CXX_FLAGS MATCHES "-bundle")
  string(REPLACE "-bundle" "-shared" CMAKE_SHARED_MODULE_CREATE_CXX_FLAGS "${CMAKE_SHARED_MODULE_CREATE_CXX_FLAGS}")
  return()
endif()

set(zig_target "$ENV{ZIG_TARGET}")
set(zig_wrappers "$ENV{ZIG_WRAPPERS}")
if(NOT zig_target OR NOT EXISTS "${zig_wrappers}/zig-c++")
  message(FATAL_ERROR "zig-toolchain.cmake: set ZIG_TARGET (the target) and ZIG_WRAPPERS (the folder of zig-c++)")
endif()
string(REGEX MATCH "^[^-]+" zig_arch "${zig_target}")
if(zig_target MATCHES "-macos")
  set(CMAKE_SYSTEM_NAME Darwin)
  if(zig_arch STREQUAL "aarch64")
    set(CMAKE_SYSTEM_PROCESSOR arm64)
  else()
    set(CMAKE_SYSTEM_PROCESSOR "${zig_arch}")
  endif()
  # The minimum OS is the triple's: CMake adds none of its own.
  set(CMAKE_OSX_DEPLOYMENT_TARGET "" CACHE STRING "" FORCE)
  set(CMAKE_OSX_SYSROOT "" CACHE STRING "" FORCE)
elseif(zig_target MATCHES "-windows")
  set(CMAKE_SYSTEM_NAME Windows)
  set(CMAKE_SYSTEM_PROCESSOR AMD64)
  # As for mingw-w64 (mingw-toolchain.cmake): 64-bit pointers in CPython's
  # Windows headers of every version.
  set(CMAKE_CXX_FLAGS_INIT "-DMS_WIN64")
else()
  message(FATAL_ERROR "zig-toolchain.cmake: no system known for the target ${zig_target}")
endif()
set(CMAKE_CXX_COMPILER "${zig_wrappers}/zig-c++")
# CMake's checks build a static library, not a program: a program of theirs
# (compiled with RTTI) would need the C++ runtime the modules go without.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(CMAKE_AR "${zig_wrappers}/zig-ar" CACHE FILEPATH "" FORCE)
set(CMAKE_RANLIB "${zig_wrappers}/zig-ranlib" CACHE FILEPATH "" FORCE)
set(CMAKE_USER_MAKE_RULES_OVERRIDE_CXX "${CMAKE_CURRENT_LIST_FILE}")
# Nothing of the build machine is found for the target: the interpreter's
# headers are named (Python_INCLUDE_DIR), its library is not linked.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
