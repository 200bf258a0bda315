/*
 * Refuses to serve: the call throws without reading its options.
 */
#include "ks_core/api/server.hpp"

#include <stdexcept>

namespace ks_core::api {

void serve(const ServeOptions&) { throw std::runtime_error("the HTTP server is not in this build yet"); }

}  // namespace ks_core::api
