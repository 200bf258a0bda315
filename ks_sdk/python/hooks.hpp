#pragma once
// Python hooks handed to the transfer engine, called on the transfer thread
// with the interpreter's lock held only around the call. A hook may answer
// with an awaitable: it then runs on the worker's one asyncio loop (a thread
// of its own, started on first need) and the waiting file's coroutine
// resumes when it completes, so a slow hook holds up only its own file.
// While that loop runs, the body hook is called on its thread too, as a
// plain call, so that the transfer thread never contends with it for the lock.

#include "ks_sdk/body.hpp"
#include "ks_sdk/headers.hpp"
#include "ks_sdk/python/bridge.hpp"
#include "ks_sdk/refusals.hpp"
#include "ks_sdk/transfer/attempt.hpp"
#include "ks_sdk/transfer/pump.hpp"

#include <pybind11/pybind11.h>

#include <memory>

namespace ks_sdk::python {

// Null for None; otherwise awaits the callable's answer, plain or awaitable.
transfer::OnHeaders python_on_headers(py::object hook);
OnRefusal python_on_refusal(py::object hook);
transfer::OnBody python_on_body(py::object hook);
transfer::WhatAbout python_what_about(py::object hook);
// A callable giving a started Browser (Browsing.started), called on a
// thread of the transfer; its BrowserError stays one.
transfer::BrowserSource python_browser_source(py::object source);

}  // namespace ks_sdk::python
