/*
 * Forwards each picture call through a table of functions that a shared module hands over, loaded
 * by the first call that needs it. The table pointer is kept for the whole process and every
 * function here goes through the same accessor, so a module that did not load fails each of them
 * with PictureError.
 */
#include "ks_core/thumbs/pictures.hpp"

#include <dlfcn.h>

#include <mutex>

#include "ks_core/frozen.hpp"
#include "ks_core/thumbs/codec/codec.hpp"

namespace ks_core::thumbs::pictures {

namespace {

// The module beside the executable first (an installation, the build tree's
// ks-core and the programs the build gives a copy); else by name, through the
// system's search for libraries.
const Codec& codec() {
  static const Codec* loaded = nullptr;
  static std::string failure;
  static std::once_flag once;
  // The lambda returns normally even on failure, so call_once counts it as done: the load is not
  // tried again, and later calls throw the same stored text.
  std::call_once(once, [] {
    std::error_code error;
    const fs::path beside = frozen::dist_dir() / CODEC_MODULE;
    const std::string name = fs::is_regular_file(beside, error) ? beside.string() : std::string(CODEC_MODULE);
    // RTLD_NOW resolves the module's functions here, so a missing one fails the load instead of a
    // later call.
    void* module = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
      failure = std::string("the picture codec did not load: ") + ::dlerror();
      return;
    }
    const auto entry = reinterpret_cast<CodecEntry>(::dlsym(module, CODEC_ENTRY));
    loaded = entry != nullptr ? entry() : nullptr;
    if (loaded == nullptr) failure = std::string("the picture codec ") + name + " has no " + CODEC_ENTRY;
  });
  if (loaded == nullptr) throw PictureError(failure);
  return *loaded;
}

}  // namespace

Format sniff(std::string_view head) { return codec().sniff(head); }

std::optional<std::pair<std::uint64_t, std::uint64_t>> declared_size(Format format, std::string_view head) {
  return codec().declared_size(format, head);
}

void init_library() { codec().init_library(); }

Thumb render_image(const fs::path& source, int size, int quality) {
  return codec().render_image(source, size, quality);
}

std::string encode_frame(std::string_view bytes, int size, int quality) {
  return codec().encode_frame(bytes, size, quality);
}

std::string square_cover(std::string_view bytes, int size, int quality) {
  return codec().square_cover(bytes, size, quality);
}

}  // namespace ks_core::thumbs::pictures
