#include "store/xml_load.h"

#include <cstdlib>
#include <optional>

namespace store {

namespace {

// What pugixml may still allocate on this thread during loadWithin(); none: no bound. Memory
// released meanwhile is not counted back, so the bound holds for everything the parse takes.
thread_local std::optional<std::size_t> allowance;

void* allocate(std::size_t size) {
  if (allowance) {
    if (size > *allowance) {
      return nullptr;  // pugixml ends the parse with status_out_of_memory
    }
    *allowance -= size;
  }
  return std::malloc(size);
}

void release(void* block) {
  std::free(block);
}

// Installed before main, while one thread runs; the same malloc and free pugixml uses by default,
// so memory taken either way is released either way.
const bool installed = (pugi::set_memory_management_functions(allocate, release), true);

}  // namespace

pugi::xml_parse_result loadWithin(pugi::xml_document& document, std::string_view body,
                                  std::size_t nodeBytes, unsigned options) {
  static_cast<void>(installed);
  allowance = body.size() + nodeBytes;  // its copy of the body, then the nodes
  const pugi::xml_parse_result result = document.load_buffer(body.data(), body.size(), options);
  allowance.reset();
  return result;
}

}  // namespace store
