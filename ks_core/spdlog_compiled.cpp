// spdlog's compiled part, built into this code base instead of loaded from
// libspdlog.so, for the same reason as fmt's (ks_sdk/fmt_compiled.cpp): only
// the parts the core calls (loggers, messages, sinks on a mutex and their
// pattern). A call to another part (the registry, the stock sinks) shows as
// an undefined reference at link time: include its implementation here.
#include <spdlog/common-inl.h>
#include <spdlog/details/backtracer-inl.h>
#include <spdlog/details/log_msg-inl.h>
#include <spdlog/details/log_msg_buffer-inl.h>
#include <spdlog/details/os-inl.h>
#include <spdlog/logger-inl.h>
#include <spdlog/pattern_formatter-inl.h>
#include <spdlog/sinks/base_sink-inl.h>
#include <spdlog/sinks/sink-inl.h>

#include <mutex>

template class spdlog::sinks::base_sink<std::mutex>;
