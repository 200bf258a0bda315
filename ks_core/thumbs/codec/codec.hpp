#pragma once
// What the picture codec module hands the executable: one table of the
// functions of pictures.hpp, answered by the module's only visible symbol.
// Both sides are built from this one header, so the table cannot drift.

#include "ks_core/thumbs/pictures.hpp"

#define KS_CODEC_ENTRY_VISIBLE __attribute__((visibility("default")))

namespace ks_core::thumbs::pictures {

struct Codec {
  Format (*sniff)(std::string_view head);
  std::optional<std::pair<std::uint64_t, std::uint64_t>> (*declared_size)(Format format, std::string_view head);
  void (*init_library)();
  Thumb (*render_image)(const fs::path& source, int size, int quality);
  std::string (*encode_frame)(std::string_view bytes, int size, int quality);
  std::string (*square_cover)(std::string_view bytes, int size, int quality);
};

// The module's file name, found beside the executable or on its run path.
inline constexpr const char* CODEC_MODULE = "libks_pictures.so";
inline constexpr const char* CODEC_ENTRY = "ks_pictures_codec";
using CodecEntry = const Codec* (*)();

}  // namespace ks_core::thumbs::pictures
