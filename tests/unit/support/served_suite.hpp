#pragma once
// A suite that shares two scripted servers: most tests ask the first; the
// second stands for another loopback port a redirect may lead to. Started
// once per suite, since each is a child process.

#include <gtest/gtest.h>

#include "test_server.hpp"

namespace ks_test {

class ServedSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new TestServer();
    other_ = new TestServer();
  }
  static void TearDownTestSuite() {
    delete server_;
    delete other_;
    server_ = other_ = nullptr;
  }

  static inline TestServer* server_ = nullptr;
  static inline TestServer* other_ = nullptr;
};

}  // namespace ks_test
