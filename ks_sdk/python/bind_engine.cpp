/*
 * Publishes the constant ENGINE_PATHS_ENV on the module it is given.
 */
#include "ks_sdk/engine.hpp"
#include "ks_sdk/python/binding.hpp"

KS_SDK_BINDING(0, engine) { m.attr("ENGINE_PATHS_ENV") = ks_sdk::ENGINE_PATHS_ENV; }
