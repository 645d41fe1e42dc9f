# The hardening Debian builds with: checked libc calls, relocations read-only after start. Flags
# that set or unset a fortify level of their own (a distribution's) keep theirs.
string(TOUPPER "${CMAKE_BUILD_TYPE}" SEALRELAY_BUILD_TYPE)
if(NOT "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${SEALRELAY_BUILD_TYPE}}" MATCHES "_FORTIFY_SOURCE")
  add_compile_options($<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>)
endif()
add_link_options(-Wl,-z,relro,-z,now)
