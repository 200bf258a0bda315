#pragma once
// Threads the interpreter may end at exit: it ends a thread that waits for it
// with a forced unwind, which a catch-all must pass on or the process aborts.

#include <cxxabi.h>

// Marks a function (or a lambda, after its parameters) whose handler of
// abi::__forced_unwind passes the unwind on. That handler binds a reference to
// an exception with no object behind it, which UBSan's null check would
// report as a fault.
#define KS_PASSES_FORCED_UNWIND __attribute__((no_sanitize("null")))
