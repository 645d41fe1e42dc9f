// LOCAL_ENDPOINT and TARGET_ENDPOINT: a bad value is refused with a text that names the variable.
#pragma once

#include <string_view>

#include "result/result.h"

// Checks the value of the endpoint variable `variable` as the store client will read it (over
// HTTPS when `secure`). A value with a scheme ("http://...") gets a text of its own that says to
// leave the scheme out; any other failure of store::parseEndpoint keeps its text, with the
// variable's name and ": " in front.
Status checkEndpointSetting(std::string_view variable, std::string_view value, bool secure);
