#pragma once
// The global settings: the core's own sections, the registry of every owner's
// schema, the error of a refused value and the store in core.db.

#include "ks_core/settings/schema.hpp"
#include "ks_core/settings/store.hpp"
#include "ks_core/settings/values.hpp"
