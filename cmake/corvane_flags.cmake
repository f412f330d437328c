# The project's compile flags, defined once for the two modules and the test
# probes (tests/native, which also configures on its own and includes this file).

# Strict warnings and strict floating point for one target; with
# CORVANE_SANITIZE on, AddressSanitizer and UndefinedBehaviorSanitizer too.
function(corvane_compile_flags target)
  if(MSVC)
    # /W4: the high warning level; /permissive-: standard conformance.
    target_compile_options(${target} PRIVATE /W4 /permissive-)
  else()
    # Strict warnings; implicit narrowing conversions are a classic source of wrong money.
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wconversion -Wsign-conversion -Wshadow)
    # Never -ffast-math: exact rounding depends on strict IEEE arithmetic.
    target_compile_options(${target} PRIVATE -fno-fast-math -ffp-contract=off)
  endif()
  if(CORVANE_SANITIZE AND NOT MSVC)
    # Keep frame pointers so the sanitizer's stack traces are readable.
    target_compile_options(${target} PRIVATE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    target_link_options(${target} PRIVATE -fsanitize=address,undefined)
  endif()
endfunction()
