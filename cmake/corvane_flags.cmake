# The project's compile flags, defined once for the three modules, the test
# probes (tests/native) and the benchmark's kernel (bench/native); those two
# folders also configure on their own and include this file.

# Warnings as errors: on for the project's own builds (the Makefile's `make
# install` and `make asan`, the Windows check, the test probes), off for a plain
# `pip install .`, so that a newer compiler's new warning never stops a user's
# install. The sources build without a warning under every compiler checked.
option(CORVANE_WERROR "Treat compiler warnings as errors" OFF)

# Strict warnings and strict floating point for one target; with
# CORVANE_SANITIZE on, AddressSanitizer and UndefinedBehaviorSanitizer too;
# with CORVANE_WERROR on, every warning fails the build.
function(corvane_compile_flags target)
  # A module exports its PyInit_ function and nothing else.
  set_target_properties(${target} PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  if(MSVC)
    # /W4: the high warning level; /permissive-: standard conformance; /utf-8: sources and
    # literals are UTF-8 whatever the build machine's code page.
    target_compile_options(${target} PRIVATE /W4 /permissive- /utf-8)
    # Exact rounding needs strict IEEE arithmetic with no fused multiply-add
    # (rounding.hpp also switches contraction off for compilers before 17.0).
    target_compile_options(${target} PRIVATE /fp:precise)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
      # clang-cl's /fp:precise allows contraction; switch it off as on GCC.
      target_compile_options(${target} PRIVATE /clang:-ffp-contract=off)
    endif()
    # The C++ runtime linked in: CPython ships no msvcp140.dll, so a .pyd needs only
    # python312.dll and the system's C runtime.
    set_target_properties(${target} PROPERTIES MSVC_RUNTIME_LIBRARY "MultiThreaded$<$<CONFIG:Debug>:Debug>")
    if(CORVANE_WERROR)
      target_compile_options(${target} PRIVATE /WX)
    endif()
  else()
    # Strict warnings; implicit narrowing conversions are a classic source of wrong money.
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wconversion -Wsign-conversion -Wshadow)
    # Never -ffast-math: exact rounding depends on strict IEEE arithmetic.
    target_compile_options(${target} PRIVATE -fno-fast-math -ffp-contract=off)
    if(CORVANE_WERROR)
      target_compile_options(${target} PRIVATE -Werror)
    endif()
  endif()
  if(MINGW)
    # The MinGW counterpart of the static runtime: no libstdc++/libgcc DLLs beside a .pyd or .exe.
    target_link_options(${target} PRIVATE -static-libgcc -static-libstdc++ -static)
  endif()
  get_target_property(kind ${target} TYPE)
  if(kind STREQUAL "MODULE_LIBRARY" AND UNIX)
    # The standard library's templates keep default visibility whatever the flag says, and
    # an instantiation left out of line (as in a build without full inlining) would be
    # exported; the linker keeps the init function only.
    if(APPLE)
      target_link_options(${target} PRIVATE "LINKER:-exported_symbol,_PyInit_*")
    else()
      set(exports ${CMAKE_CURRENT_BINARY_DIR}/module-exports.map)
      file(WRITE ${exports} "{\n  global: PyInit_*;\n  local: *;\n};\n")
      target_link_options(${target} PRIVATE "LINKER:--version-script=${exports}")
      set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${exports})
    endif()
  endif()
  if(CORVANE_SANITIZE AND NOT MSVC)
    # Keep frame pointers so the sanitizer's stack traces are readable.
    target_compile_options(${target} PRIVATE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    target_link_options(${target} PRIVATE -fsanitize=address,undefined)
  endif()
endfunction()
