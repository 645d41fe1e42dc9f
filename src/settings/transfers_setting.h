// TARGET_TRANSFERS: how many objects the service may move at the same time.
#pragma once

#include <string_view>

#include "result/result.h"

// The most objects in flight that TARGET_TRANSFERS may ask for.
inline constexpr unsigned kMaxTransfers = 32;

// Reads a value of TARGET_TRANSFERS: "" gives 1 (one object at a time); a whole number from 1 to
// kMaxTransfers, digits only, gives itself. Anything else is an error that names the value.
Result<unsigned> parseTransfersSetting(std::string_view value);
