/*
 * Checks that serve arguments are read into either a ServeCommand or an integer exit code.
 * Accepted lines pass through one helper that supplies the install directory; the refused line
 * goes to the reader directly.
 */
#include "ks_core/main.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace {

namespace fs = std::filesystem;

ks_core::ServeCommand command_of(std::vector<std::string> args) {
  // Goes in front, so a case lists just the options it is about; "{}" still reads an install_dir
  // of /tmp/ks-install.
  args.insert(args.begin(), {"--install-dir", "/tmp/ks-install"});
  auto read = ks_core::read_serve_command(args);
  EXPECT_TRUE(std::holds_alternative<ks_core::ServeCommand>(read));
  // EXPECT_TRUE lets the helper go on, so a refused line ends here in std::bad_variant_access.
  return std::get<ks_core::ServeCommand>(read);
}

TEST(ServeCommand, AnEmptyPathIsStillAPathGiven) {
  const struct {
    std::vector<std::string> args;
    std::optional<fs::path> portable_root, spa_dir;
  } cases[] = {
      {{}, std::nullopt, std::nullopt},
      {{"--portable-root", ""}, fs::path(""), std::nullopt},
      {{"--spa-dir", ""}, std::nullopt, fs::path("")},
      {{"--portable-root", "/p", "--spa-dir", "/s"}, fs::path("/p"), fs::path("/s")},
  };
  for (const auto& c : cases) {
    const auto command = command_of(c.args);
    EXPECT_EQ(command.options.portable_root, c.portable_root);
    EXPECT_EQ(command.options.spa_dir, c.spa_dir);
    EXPECT_EQ(command.options.install_dir, fs::path("/tmp/ks-install"));
  }
  EXPECT_EQ(command_of({"--log-level", "warning"}).log_level, "warning");
  EXPECT_EQ(command_of({}).log_level, "INFO");
}

TEST(ServeCommand, ARefusedLineIsAUsageError) {
  // Keeps stderr output of the refusal out of the test log; its text is not compared.
  testing::internal::CaptureStderr();
  const auto read = ks_core::read_serve_command({"--port", "1"});
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(std::holds_alternative<int>(read));
  EXPECT_EQ(std::get<int>(read), ks_core::USAGE_ERROR);
}

}  // namespace
