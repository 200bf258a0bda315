#pragma once
// Decoding and encoding pictures with libvips. Runs only inside a picture
// pool process (see pool.hpp): the serving core never decodes a picture.
//
// Only a fixed set of decoders is ever called, picked by the file's first
// bytes: a download named .png that holds an SVG, a PDF or a PostScript
// program reaches no loader at all.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace ks_core::thumbs::pictures {

namespace fs = std::filesystem;

// Pictures declaring more pixels than this are refused before decoding, so
// a small hostile file cannot drive a pool process out of memory.
inline constexpr std::uint64_t MAX_PIXELS = 178956970;
inline constexpr int _ORIENTATION_TAG = 274;
// How many leading bytes the sniff looks at; a JPEG's frame header may sit
// behind a large EXIF block.
inline constexpr std::size_t SNIFF_BYTES = 262144;

enum class Format { none, jpeg, png, gif, webp, tiff, avif, bmp, ico };

// The picture refused to come out: unrecognised, too large, broken. Thrown
// inside the codec module and caught in the executable: visible by default,
// so that both sides know it as one type.
class __attribute__((visibility("default"))) PictureError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The format the leading bytes name; none for everything outside the list.
Format sniff(std::string_view head);
// Width and height a header declares, read from the leading bytes alone,
// for the formats where that is cheap (PNG, GIF, BMP, JPEG, WebP).
std::optional<std::pair<std::uint64_t, std::uint64_t>> declared_size(Format format, std::string_view head);

// These functions run in the codec module (codec/vips_pictures.cpp), loaded
// on the first call; a module that cannot be loaded fails the call with a
// PictureError that says why.

// Once per process: one libvips thread, no operation cache, untrusted
// loaders blocked.
void init_library();

struct Thumb {
  std::string webp;
  int width = 0;   // the stored picture's, upright
  int height = 0;
};

// A thumbnail within `size` x `size`, upright by EXIF, with the stored
// picture's upright width and height. Throws PictureError.
Thumb render_image(const fs::path& source, int size, int quality);
// A picture in memory (a frame ffmpeg wrote) as a thumbnail. Throws PictureError.
std::string encode_frame(std::string_view bytes, int size, int quality);
// A picture in memory as a centred `size` x `size` square, Lanczos-resized,
// without EXIF orientation. Throws PictureError.
std::string square_cover(std::string_view bytes, int size, int quality);

}  // namespace ks_core::thumbs::pictures
