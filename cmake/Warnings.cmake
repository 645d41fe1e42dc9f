# The warnings every target is built with. They are errors only with SEALRELAY_WERROR (the test
# command turns it on), so a warning that a newer compiler adds never stops a user's build.
option(SEALRELAY_WERROR "Treat compiler warnings as errors" OFF)

add_compile_options(-Wall -Wextra -Wpedantic)
if(SEALRELAY_WERROR)
  add_compile_options(-Werror)
endif()
