// One HTTP header as sent or received.
#pragma once

#include <string>
#include <vector>

namespace store {

struct Header {
  std::string name;
  std::string value;
};

using Headers = std::vector<Header>;

}  // namespace store
