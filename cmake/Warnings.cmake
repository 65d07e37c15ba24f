# zd_warnings(<target>): the project's warning set, errors included.
function(zd_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()
