# zd_warnings(<target>): the project's warning set, errors included.
function(zd_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
  if(ZD_SANITIZE)
    # GCC 12 reports false array-bounds and maybe-uninitialized warnings in
    # the standard library once sanitizer instrumentation is in; the plain
    # build keeps them as errors.
    target_compile_options(${target} PRIVATE -Wno-error=array-bounds -Wno-error=maybe-uninitialized
                                             -Wno-error=stringop-overflow)
  endif()
endfunction()
