#pragma once
// The storage package's public surface: opening a database and migrating it.

#include "ks_core/storage/connection.hpp"
#include "ks_core/storage/migrations.hpp"
