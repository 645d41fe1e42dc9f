/*
 * Checks an endpoint's text by running the store's own parser over it and discarding the parsed
 * result, so only the verdict is kept.
 */
#include "settings/endpoint_setting.h"

#include <string>

#include "store/endpoint.h"

Status checkEndpointSetting(std::string_view variable, std::string_view value, bool secure) {
  const std::string name(variable);
  if (value.find("://") != std::string_view::npos) {
    return fail(name + ": \"" + std::string(value) +
                "\" begins with a scheme; write host or host:port without it (HTTPS to the target "
                "is TARGET_SSL=true)");
  }
  if (Result<store::Endpoint> endpoint = store::parseEndpoint(value, secure); !endpoint) {
    return fail(name + ": " + endpoint.error().message);
  }
  return ok();
}
