# ZD_SANITIZE: empty, "address,undefined" or "thread". Applies to every target.
set(ZD_SANITIZE "" CACHE STRING "Sanitizers to build with (address,undefined | thread)")
if(ZD_SANITIZE)
  add_compile_options(-fsanitize=${ZD_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${ZD_SANITIZE})
endif()
