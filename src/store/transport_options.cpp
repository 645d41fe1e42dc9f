/*
 * Keeps the default time limits and takes just the proxies and the extra CA file from the
 * environment.
 */
#include "store/transport_options.h"

#include <cstdlib>

namespace store {

TransportOptions TransportOptions::fromEnvironment() {
  TransportOptions options;
  options.proxies = ProxyEnvironment::fromProcess();
  if (const char* file = std::getenv("SSL_CERT_FILE")) {
    options.extraCaFile = file;
  }
  return options;
}

}  // namespace store
