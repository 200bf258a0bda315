#include "ks_sdk/protocol.hpp"
#include "ks_sdk/python/binding.hpp"
#include "ks_sdk/version.hpp"

#include <string>

KS_SDK_BINDING(0, version) {
  m.attr("__version__") = std::string(ks_sdk::VERSION);
  m.attr("__release_date__") = std::string(ks_sdk::RELEASE_DATE);
  m.attr("PROTOCOL_VERSION") = ks_sdk::PROTOCOL_VERSION;
}
