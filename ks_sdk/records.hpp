#pragma once
// Durable records a plugin emits during a run (item, group, checkpoint,
// resolution, outcome), the one error their building raises, and the canonical
// publication time. The core links the same code to check each record again
// when it arrives over the pipe.

#include <exception>
#include <stdexcept>
#include <string>

namespace ks_sdk {

// The only error building a record raises, so a plugin that guards record
// construction with this one type catches every refusal. A refusal that came
// from another check (a path, a time) keeps that error as its cause; the
// binding turns it into the Python exception's __cause__.
class RecordError : public std::runtime_error {
 public:
  explicit RecordError(const std::string& message, std::exception_ptr cause = nullptr)
      : std::runtime_error(message), cause_(std::move(cause)) {}
  const std::exception_ptr& cause() const noexcept { return cause_; }

 private:
  std::exception_ptr cause_;
};

}  // namespace ks_sdk
