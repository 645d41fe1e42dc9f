# The warnings every target is built with. They are errors only with SEALRELAY_WERROR (the test
# command turns it on), so a warning that a newer compiler adds never stops a user's build.
option(SEALRELAY_WERROR "Treat compiler warnings as errors" OFF)

add_compile_options(-Wall -Wextra -Wpedantic)
# GCC 12 at -O3 reports overlapping copies inside libstdc++'s own string concatenation
# (`"." + std::to_string(n)`, in the library's headers), where none can happen; the check is off
# for it, so that a Release build prints no warning that is not about this code.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  add_compile_options(-Wno-restrict)
endif()
# Clang checks the lock discipline: a field marked GUARDED_BY (os/mutex.h) is used only under
# its mutex.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  add_compile_options(-Wthread-safety)
endif()
if(SEALRELAY_WERROR)
  add_compile_options(-Werror)
endif()
