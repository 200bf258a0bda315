#include "ks_sdk/files.hpp"

#include <fstream>
#include <system_error>

namespace ks_sdk {

namespace fs = std::filesystem;

void replace_file(const fs::path& target, std::string_view text) {
  if (target.has_parent_path()) fs::create_directories(target.parent_path());
  const fs::path beside = target.string() + ".part";
  {
    std::ofstream out(beside, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.flush();
    if (!out) {
      std::error_code ignored;
      fs::remove(beside, ignored);
      throw fs::filesystem_error("cannot write", beside, std::make_error_code(std::errc::io_error));
    }
  }
  fs::rename(beside, target);
}

}  // namespace ks_sdk
