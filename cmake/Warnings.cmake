# The warnings every target is built with. They are errors only with SEALRELAY_WERROR (the test
# command turns it on), so a warning that a newer compiler adds never stops a user's build.
option(SEALRELAY_WERROR "Treat compiler warnings as errors" OFF)

add_compile_options(-Wall -Wextra -Wpedantic)
if(SEALRELAY_WERROR)
  add_compile_options(-Werror)
  # GCC 12 at -O3 reports overlapping copies inside libstdc++'s own string concatenation
  # (`"." + std::to_string(n)`), where none can happen: shown, but no error.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    add_compile_options(-Wno-error=restrict)
  endif()
endif()
