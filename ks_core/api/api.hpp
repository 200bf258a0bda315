#pragma once
// The HTTP layer's public names in one include.

#include "ks_core/api/app.hpp"     // CoreContext, build_app, build_default_app
#include "ks_core/api/server.hpp"  // DEFAULT_PORT, NetworkBindRefused, check_bind_host, serve
#include "ks_core/token.hpp"   // TokenError, ensure_token, token_path
