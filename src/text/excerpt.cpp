#include "text/excerpt.h"

namespace text {

namespace {

bool isContinuationByte(char c) {
  return (static_cast<unsigned char>(c) & 0xc0) == 0x80;
}

}  // namespace

std::string excerpt(std::string_view text, std::size_t most) {
  if (text.size() <= most) {
    return std::string(text);
  }
  std::size_t kept = most;
  // A sequence is at most four bytes long: back off at most three to its first byte.
  for (std::size_t step = 0; step < 3 && kept > 0 && isContinuationByte(text[kept]); ++step) {
    --kept;
  }
  if (isContinuationByte(text[kept])) {
    kept = most;  // no UTF-8 sequence: cut where asked
  }
  return std::string(text.substr(0, kept)) + "... (" + std::to_string(text.size() - kept) +
         " more bytes)";
}

}  // namespace text
