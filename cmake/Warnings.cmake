# ZD_WERROR: warnings as errors. On in the project's own CI and developer
# builds (scripts/run-tests.sh), off by default so that a packager's newer or
# older compiler cannot break the build with a new warning.
option(ZD_WERROR "Treat compiler warnings as errors" OFF)

# zd_warnings(<target>): the project's warning set.
function(zd_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(ZD_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
    if(ZD_SANITIZE)
      # GCC 12 reports false array-bounds and maybe-uninitialized warnings in
      # the standard library once sanitizer instrumentation is in; the plain
      # build keeps them as errors.
      target_compile_options(${target} PRIVATE -Wno-error=array-bounds -Wno-error=maybe-uninitialized
                                               -Wno-error=stringop-overflow)
    endif()
  endif()
endfunction()
