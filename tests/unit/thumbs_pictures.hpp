/*
 * Builds synthetic images in memory and reads size, format and pixel values back from encoded
 * bytes, with two helpers to move bytes to and from disk. The libvips paths start the library on
 * demand, and failures reported through check become exceptions carrying libvips' own message.
 */
#pragma once
// Pictures made at test time for the thumbnail tests, with libvips in the
// test process, and the measuring of what came back.

#include <vips/vips.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>
#include <iterator>
#include <algorithm>

namespace ks_test::pictures {

namespace fs = std::filesystem;

inline void start_vips() {
  // The static initialiser runs once per process, so a failed start is remembered and makes each
  // later call throw too.
  static const bool started = [] { return VIPS_INIT("ks_unit") == 0; }();
  if (!started) throw std::runtime_error("libvips did not start");
}

// Owns one GObject reference, released at scope end; out() gives libvips operations the slot to
// fill.
struct Img {
  VipsImage* p = nullptr;
  ~Img() {
    if (p) g_object_unref(p);
  }
  VipsImage** out() { return &p; }
};

inline void check(int rc, const char* what) {
  if (rc != 0) {
    std::string detail = vips_error_buffer();
    // Cleared so that a later failure does not report this text again.
    vips_error_clear();
    throw std::runtime_error(std::string(what) + ": " + detail);
  }
}

// A left-to-right ramp, so that a turn or a mirror shows in the pixels:
// red rises from left to right, green from top to bottom.
inline Img ramp(int width, int height, int bands = 3) {
  start_vips();
  Img x, y, r, g, b, joined, cast;
  check(vips_xyz(x.out(), width, height, nullptr), "xyz");
  Img xb, yb;
  check(vips_extract_band(x.p, xb.out(), 0, nullptr), "band");
  check(vips_extract_band(x.p, yb.out(), 1, nullptr), "band");
  // The scale puts the last column at 255: at width 52 it is 5, so x = 10 gives 50. The max avoids
  // dividing by zero for a single column.
  check(vips_linear1(xb.p, r.out(), 255.0 / std::max(1, width - 1), 0, nullptr), "linear");
  check(vips_linear1(yb.p, g.out(), 255.0 / std::max(1, height - 1), 0, nullptr), "linear");
  check(vips_linear1(xb.p, b.out(), 0, 64, nullptr), "linear");
  // Only the first bands entries are joined, so one band keeps just the horizontal ramp and a
  // fourth repeats the constant 64.
  VipsImage* parts[4] = {r.p, g.p, b.p, b.p};
  check(vips_bandjoin(parts, joined.out(), bands, nullptr), "bandjoin");
  check(vips_cast_uchar(joined.p, cast.out(), nullptr), "cast");
  Img done;
  check(vips_copy(cast.p, done.out(), "interpretation",
                  bands >= 3 ? (bands == 4 ? VIPS_INTERPRETATION_CMYK : VIPS_INTERPRETATION_sRGB)
                             : VIPS_INTERPRETATION_B_W,
                  nullptr),
        "copy");
  return done;
}

inline void write_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

inline std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Measured {
  int width = 0;
  int height = 0;
  int bands = 0;
  bool alpha = false;
  std::string loader;
  int pages = 1;
};

inline Measured measure(const std::string& bytes) {
  start_vips();
  Img image;
  // libvips does not copy the buffer, so bytes must outlive image.
  image.p = vips_image_new_from_buffer(bytes.data(), bytes.size(), "", nullptr);
  check(image.p ? 0 : -1, "measure");
  Measured m;
  m.width = image.p->Xsize;
  m.height = image.p->Ysize;
  m.bands = image.p->Bands;
  m.alpha = vips_image_hasalpha(image.p);
  const char* loader = nullptr;
  if (vips_image_get_string(image.p, "vips-loader", &loader) == 0 && loader) m.loader = loader;
  int pages = 1;
  // Loaders that set no page count leave it at 1.
  if (vips_image_get_typeof(image.p, "n-pages")) vips_image_get_int(image.p, "n-pages", &pages);
  m.pages = pages;
  return m;
}

// The pixel at (x, y) of a decoded picture, band 0..2.
inline std::vector<double> pixel(const std::string& bytes, int x, int y) {
  start_vips();
  Img image;
  image.p = vips_image_new_from_buffer(bytes.data(), bytes.size(), "", nullptr);
  if (!image.p) throw std::runtime_error("pixel: no picture");
  double* values = nullptr;
  int n = 0;
  // Yields one double per band, so the result's length follows the picture; a point outside it
  // throws.
  check(vips_getpoint(image.p, &values, &n, x, y, nullptr), "getpoint");
  std::vector<double> out(values, values + n);
  g_free(values);
  return out;
}

}  // namespace ks_test::pictures
