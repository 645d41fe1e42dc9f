#include "move/event_line.h"

std::string formatMap(const std::map<std::string, std::string>& map, std::string prefix) {
  std::size_t size = prefix.size() + 5;
  for (const auto& [key, value] : map) {
    size += key.size() + value.size() + 2;
  }
  prefix.reserve(size);
  prefix += "map[";  // fixed text: keep as is (with the ":", " " and "]" below)
  const char* separator = "";
  for (const auto& [key, value] : map) {
    prefix.append(separator).append(key).append(":").append(value);
    separator = " ";
  }
  return prefix += "]";
}

std::string eventLine(std::string_view bucket, std::string_view key, std::int64_t size,
                      const std::map<std::string, std::string>& userMetadata) {
  // fixed text: keep as is (the event line's words)
  std::string prefix = "bucket: ";
  prefix.append(bucket).append(" name: ").append(key).append(" size: ");
  return formatMap(userMetadata, prefix.append(std::to_string(size)).append(" user_meta: "));
}
