# ZD_FUZZ: the libFuzzer targets of fuzz/ (clang only). Everything the
# targets link is instrumented for coverage, ASan and UBSan; the targets
# themselves get libFuzzer's main in fuzz/CMakeLists.txt.
option(ZD_FUZZ "Build the libFuzzer targets (clang++ only)" OFF)
if(ZD_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "ZD_FUZZ needs clang++ (-DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang)")
  endif()
  if(ZD_SANITIZE)
    message(FATAL_ERROR "ZD_FUZZ brings its own sanitizers; leave ZD_SANITIZE empty")
  endif()
  set(ZD_FUZZ_SANITIZERS address,undefined)
  add_compile_options(-fsanitize=fuzzer-no-link,${ZD_FUZZ_SANITIZERS} -fno-omit-frame-pointer
                      -fno-sanitize-recover=all)
endif()
