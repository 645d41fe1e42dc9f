// Parsing the XML answers of a store within a bound on the memory the document takes.
#pragma once

#include <pugixml.hpp>

#include <cstddef>
#include <string_view>

namespace store {

// The node memory a small S3 document (an error, the start of an upload, a location) may take.
inline constexpr std::size_t kSmallDocumentNodeBytes = 256 * 1024;

// Parses `body` into `document` with `options`, letting pugixml take at most `nodeBytes` of
// memory beyond its copy of the body. Nodes cost many times their text (an empty element of four
// bytes takes a node of 64), so without the bound a body of empty elements would take 16 times
// its size. A document that needs more fails with status_out_of_memory.
pugi::xml_parse_result loadWithin(pugi::xml_document& document, std::string_view body,
                                  std::size_t nodeBytes, unsigned options = pugi::parse_default);

}  // namespace store
