// Progress lines on standard output, each written at once with no buffering in between.
#pragma once

#include <ctime>
#include <map>
#include <string>
#include <string_view>

// Writes `text` and a line feed to standard output in one write. Failures are ignored: a closed
// or full standard output must not stop the service.
void printLine(std::string_view text);

// A map printed in its plain form: "map[k1:v1 k2:v2]", keys in ascending byte order; "map[]"
// when empty.
std::string formatMap(const std::map<std::string, std::string>& map);

// The local time as "YYYY/MM/DD HH:MM:SS".
std::string timestamp(const std::tm& localTime);

// The local time now.
std::tm localTimeNow();
