// The line that reports each object before it is handled.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

// `prefix` followed by a map in its plain form: "map[k1:v1 k2:v2]", keys in ascending byte order;
// "map[]" when empty. Built in one allocation, since an event line may hold megabytes.
std::string formatMap(const std::map<std::string, std::string>& map, std::string prefix = {});

// The line that reports an object before it is handled, for an event or a sweep alike:
// "bucket: B name: K size: N user_meta: map[...]".
std::string eventLine(std::string_view bucket, std::string_view key, std::int64_t size,
                      const std::map<std::string, std::string>& userMetadata);
