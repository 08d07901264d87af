# LINEDETECT_SANITIZE: every target built with AddressSanitizer and UndefinedBehaviorSanitizer,
# and any finding ends the process, so that no report goes by unnoticed.
# LINEDETECT_FUZZ adds libFuzzer's coverage instrumentation to the same.
if(LINEDETECT_FUZZ)
  set(LINEDETECT_SANITIZE ON)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
if(NOT LINEDETECT_SANITIZE)
  return()
endif()
set(sanitize_flags -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
add_compile_options(${sanitize_flags})
add_link_options(${sanitize_flags})

# g++ links its ASan runtime as a shared library, which must come first of all libraries;
# a preloaded library (the selector stand-in) therefore comes after it in LD_PRELOAD.
# clang links its runtime into the executable, so nothing goes before the stand-in.
set(LINEDETECT_PRELOAD_FIRST "")
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
    OUTPUT_VARIABLE asan_runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(LINEDETECT_PRELOAD_FIRST "${asan_runtime}:")
endif()
