# std::expected for clang with GCC 12's libstdc++: <expected> offers it only when __cpp_concepts
# is at least 202002L. Clang 16 implements the concepts that <expected> uses but still reports an
# older value, so the value is raised here for every target, when and only when that helps.
include(CheckCXXSourceCompiles)

# A value type with a destructor of its own: clang 14 declares std::expected but cannot destroy one.
set(SEALRELAY_EXPECTED_PROBE
    "#include <expected>\n#include <string>\n"
    "int main() { return std::expected<std::string, int>(\"\").value().size(); }")
check_cxx_source_compiles("${SEALRELAY_EXPECTED_PROBE}" SEALRELAY_HAS_EXPECTED)
if(NOT SEALRELAY_HAS_EXPECTED)
  set(SEALRELAY_CONCEPTS_FLAGS -D__cpp_concepts=202002L -Wno-macro-redefined
                               -Wno-builtin-macro-redefined)
  set(CMAKE_REQUIRED_FLAGS ${SEALRELAY_CONCEPTS_FLAGS})
  list(JOIN CMAKE_REQUIRED_FLAGS " " CMAKE_REQUIRED_FLAGS)
  check_cxx_source_compiles("${SEALRELAY_EXPECTED_PROBE}" SEALRELAY_HAS_EXPECTED_WITH_CONCEPTS)
  unset(CMAKE_REQUIRED_FLAGS)
  if(NOT SEALRELAY_HAS_EXPECTED_WITH_CONCEPTS)
    message(FATAL_ERROR "${CMAKE_CXX_COMPILER} ${CMAKE_CXX_COMPILER_VERSION} offers no "
                        "std::expected; build with GCC 12 or newer, or clang 16 or newer")
  endif()
  add_compile_options(${SEALRELAY_CONCEPTS_FLAGS})
endif()
