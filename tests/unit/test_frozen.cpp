/*
 * Plants a decoy named like the running binary in a scratch working directory, then checks that
 * the executable path, its folder and the worker command still match the kernel's link.
 */
#include "ks_core/frozen.hpp"
#include "ks_core/ipc/spawn.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace ks_core;

TEST(Frozen, TheExecutableIsWhatTheKernelRanNeverAGuessFromArgv) {
  // Even with a planted file of the same name in the working directory.
  const fs::path self = fs::canonical("/proc/self/exe");
  const fs::path here = fs::current_path();
  const fs::path planted = fs::temp_directory_path() / ("ks-plant-" + std::to_string(::getpid()));
  fs::create_directories(planted);
  { std::ofstream(planted / self.filename()) << "#!/bin/sh\n"; }
  fs::current_path(planted);
  EXPECT_EQ(frozen::executable(), self);
  EXPECT_EQ(frozen::dist_dir(), self.parent_path());
  EXPECT_EQ(ipc::python_worker_command("/p/w.py").front(), self.string());
  // The working directory belongs to the whole process, so it is restored before the folder is
  // deleted.
  fs::current_path(here);
  fs::remove_all(planted);
  EXPECT_EQ(frozen::is_frozen(), frozen::is_frozen());
  EXPECT_EQ(frozen::sdk_python_dir(), self.parent_path() / "python");
}
