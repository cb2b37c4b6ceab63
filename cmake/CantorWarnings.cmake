# Warnings for every target of the project; errors in CI.
# enum-compare: the platform headers, like the originals, give their codes in
# separate unnamed enums that system code mixes freely.
add_compile_options(-Wall -Wextra -Wno-unused-parameter -Wno-enum-compare)
if(CANTOR_WERROR)
  add_compile_options(-Werror)
endif()
