/*
 * Turns picture bytes into a project's cover and tells whether one exists and which version it is.
 * save_cover converts first, through one picture job, and touches the project folder only once the
 * answer holds data. The functions share no state but the file that cover_path names, so each call
 * asks the disk afresh.
 */
#include "ks_core/thumbs/cover.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "ks_core/logs.hpp"
#include "ks_core/storage/connection.hpp"
#include "ks_core/thumbs/pool.hpp"
#include "ks_sdk/files.hpp"

namespace ks_core::thumbs::cover {

namespace {

auto log() { return logs::logger("ks_core.thumbs.cover"); }

}  // namespace

fs::path cover_path(const fs::path& project_dir) { return project_dir / COVER_NAME; }

bool has_cover(const fs::path& project_dir) {
  struct stat info {};
  return ::stat(cover_path(project_dir).c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::optional<std::string> cover_stamp(const fs::path& project_dir) {
  struct stat info {};
  if (::stat(cover_path(project_dir).c_str(), &info) != 0) return std::nullopt;
  // Widened before multiplying, so the product is worked out in long long: 12 s and 345 ns give
  // "12000000345".
  const long long ns = static_cast<long long>(info.st_mtim.tv_sec) * 1000000000LL + info.st_mtim.tv_nsec;
  return std::to_string(ns);
}

// Process and thread ids keep two writers at work at the same time from sharing a staging file.
std::string staging_name() {
  return std::string(COVER_NAME) + "." + std::to_string(::getpid()) + "." + std::to_string(::gettid()) + ".part";
}

bool save_cover(const fs::path& project_dir, std::string_view data, bool replace, std::optional<fs::path> program,
                bool make_folder) {
  try {
    const PictureAnswer answer =
        run_picture_job_once(PictureJob{JobKind::cover, {}, std::string(data), COVER_SIZE, QUALITY}, program);
    if (!answer.data) {
      log()->warn("could not store a cover in {}: {}", project_dir.string(), answer.error);
      return false;
    }
    const fs::path target = cover_path(project_dir);
    struct stat info {};
    // Looked at after the conversion, so a cover that appeared while the picture job ran is kept
    // too.
    if (!replace && ::stat(target.c_str(), &info) == 0 && S_ISREG(info.st_mode)) return false;
    if (make_folder) ks_sdk::create_private_folders(project_dir);
    ks_sdk::ReplaceOptions options;
    // Cutting off the cover's name leaves a suffix such as ".40.41.part" for process 40, thread
    // 41.
    options.suffix = staging_name().substr(COVER_NAME.size());
    options.make_folder = false;
    // Removes its staging file on any failure of the write or the rename.
    ks_sdk::replace_file(target, *answer.data, options);
    return true;
  } catch (const BrokenPool& error) {
    log()->warn("could not store a cover in {}: {}", project_dir.string(), error.what());
  } catch (const std::system_error& error) {
    log()->warn("could not store a cover in {}: {}", project_dir.string(), error.what());
  } catch (const std::invalid_argument& error) {
    log()->warn("could not store a cover in {}: {}", project_dir.string(), error.what());
  }
  return false;
}

}  // namespace ks_core::thumbs::cover
