# Sanitizer builds: CANTOR_SANITIZE (address and undefined behaviour) or
# CANTOR_TSAN (threads). Both define CANTOR_SANITIZED, for the few tests of
# memory and address-space use that a sanitizer's own allocator skews.
if(CANTOR_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  add_compile_definitions(CANTOR_SANITIZED=1)
endif()
if(CANTOR_TSAN)
  if(CANTOR_SANITIZE)
    message(FATAL_ERROR "CANTOR_TSAN and CANTOR_SANITIZE exclude each other")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
  add_compile_definitions(CANTOR_SANITIZED=1)
endif()
