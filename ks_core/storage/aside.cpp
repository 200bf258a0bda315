#include "ks_core/storage/aside.hpp"

namespace ks_core::storage {

ConnectionAside::ConnectionAside(std::filesystem::path file) : file_(std::move(file)) {}

ConnectionAside::~ConnectionAside() {
  thread_.stop();
  thread_.join();
}

Connection& ConnectionAside::opened() {
  if (!connection_) connection_.emplace(open_companion(file_));
  return *connection_;
}

}  // namespace ks_core::storage
