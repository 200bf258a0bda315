// Pictures rendered by real picture processes (ks-core --thumb-worker).
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "ipc_helpers.hpp"
#include "ks_core/thumbs/pictures.hpp"
#include "ks_core/thumbs/pool.hpp"
#include "temp_folder.hpp"
#include "thumbs_pictures.hpp"

using namespace ks_core::thumbs;
using namespace ks_test::pictures;
using ks_test::TempFolder;
namespace fs = std::filesystem;

namespace {

// Takes any libvips saver wrapped as a function from image and path to status. The status goes
// through check, with the path as the text that names the failing file.
void save(const Img& image, const fs::path& path, const std::function<int(VipsImage*, const char*)>& saver) {
  check(saver(image.p, path.c_str()), path.c_str());
}

void jpeg(const fs::path& path, int w, int h, int orientation = 1, int bands = 3) {
  Img image = ramp(w, h, bands);
  Img tagged;
  // Metadata is set on a private copy, because libvips may share an image between operations and a
  // change to the original could show elsewhere.
  check(vips_copy(image.p, tagged.out(), nullptr), "copy");
  // Orientation 1 means upright already, so such files are written without the tag being set here.
  if (orientation != 1) vips_image_set_int(tagged.p, VIPS_META_ORIENTATION, orientation);
  save(tagged, path, [](VipsImage* i, const char* p) { return vips_jpegsave(i, p, "Q", 90, nullptr); });
}

Img with_alpha(int w, int h) {
  // Left half fully transparent, right half opaque.
  Img rgb = ramp(w, h, 3);
  Img x, band, mask, alpha, joined;
  check(vips_xyz(x.out(), w, h, nullptr), "xyz");
  check(vips_extract_band(x.p, band.out(), 0, nullptr), "band");
  // The band holds each pixel's x, and the comparison yields 255 where it holds and 0 elsewhere.
  // With w = 40 the limit is 19, so columns 0 to 19 become transparent and columns 20 to 39
  // opaque.
  check(vips_more_const1(band.p, mask.out(), w / 2 - 1, nullptr), "more");
  check(vips_cast_uchar(mask.p, alpha.out(), nullptr), "cast");
  check(vips_bandjoin2(rgb.p, alpha.p, joined.out(), nullptr), "join");
  return joined;
}

// An RGB PNG whose transparency is one declared colour (tRNS), made by
// hand: no encoder writes that form on request.
void png_with_transparent_colour(const fs::path& path) {
  // The left 20 columns are pure green, exactly the colour that tRNS declares transparent, and the
  // rest is a red. Every row starts with a filter byte of 0. Colour type 2 has no alpha channel,
  // so the transparency can come only from tRNS, which has to stand before IDAT.
  const std::string script = R"(import struct, sys, zlib
w, h = 40, 20
rows = b''.join(b'\x00' + b''.join((b'\x00\xff\x00' if x < 20 else b'\xc8\x32\x32') for x in range(w)) for _ in range(h))
def chunk(kind, data):
    return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data) & 0xffffffff)
png = b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', w, h, 8, 2, 0, 0, 0))
png += chunk(b'tRNS', struct.pack('>HHH', 0, 255, 0)) + chunk(b'IDAT', zlib.compress(rows)) + chunk(b'IEND', b'')
open(sys.argv[1], 'wb').write(png)
)";
  const fs::path program = path.parent_path() / "make_png.py";
  write_bytes(program, script);
  // An ASSERT returns from the enclosing function only, which is why this one returns void. Both
  // paths are put in single quotes for the shell, so they must not contain one themselves.
  ASSERT_EQ(std::system(("python3 '" + program.string() + "' '" + path.string() + "'").c_str()), 0);
}

std::string huge_png_header() {
  // Signature and an IHDR declaring 20000 x 20000; no pixel data follows.
  std::string png("\x89PNG\r\n\x1a\n", 8);
  // The lengths are given explicitly because the literals contain zero bytes, at which a plain C
  // string would end. 0x0d is the 13 bytes of IHDR data that follow.
  png += std::string("\0\0\0\x0dIHDR", 8);
  // Width and height are big-endian: 0x4e20 is 20000, so the header declares 20000 x 20000 =
  // 400000000 pixels.
  png += std::string("\0\0\x4e\x20\0\0\x4e\x20\x08\x02\0\0\0", 13);
  // The checksum is four zero bytes and not a computed one; sniff and declared_size are still
  // expected to read this header.
  png += std::string("\0\0\0\0", 4);
  return png;
}

// One row of the table. When picture is false, the sizes and alpha are not looked at and only
// error_has counts; left empty, it accepts any reason.
struct Case {
  std::string name;
  std::function<void(const fs::path&)> make;
  bool picture;
  int width = 0, height = 0;        // reported, upright
  int thumb_w = 0, thumb_h = 0;     // the WebP's
  bool alpha = false;
  std::string error_has;            // for a refusal: part of the reason
};

class ThumbPictures : public ::testing::Test {
 protected:
  // One pool serves the whole fixture, so its processes go from one file to the next. A file that
  // harmed its process would therefore show in the rows after it.
  static void SetUpTestSuite() { pool_ = new PicturePool(2, ks_test::core_bin()); }
  static void TearDownTestSuite() {
    delete pool_;
    pool_ = nullptr;
  }
  static PicturePool* pool_;
};
PicturePool* ThumbPictures::pool_ = nullptr;

}  // namespace

TEST_F(ThumbPictures, TableOfPicturesMadeAtTestTime) {
  TempFolder dir("ks-thumbs");
  // Sizes are those after turning, then fitted into 512 x 512 without enlarging. turned6.jpg is
  // stored as 4000 x 3000, reported as 3000 x 4000 and scaled by 512 / 4000 to 384 x 512. wide.png
  // halves to 512 x 50, while small.png stays 300 x 200. photo.jpg holds PNG bytes and still
  // succeeds, so the suffix does not decide the format.
  const std::vector<Case> cases{
      {"turned6.jpg", [](auto p) { jpeg(p, 4000, 3000, 6); }, true, 3000, 4000, 384, 512},
      {"turned3.jpg", [](auto p) { jpeg(p, 1200, 900, 3); }, true, 1200, 900, 512, 384},
      {"mirrored2.jpg", [](auto p) { jpeg(p, 1200, 900, 2); }, true, 1200, 900, 512, 384},
      {"mirrored4.jpg", [](auto p) { jpeg(p, 1200, 900, 4); }, true, 1200, 900, 512, 384},
      {"grey.jpg", [](auto p) { jpeg(p, 64, 48, 1, 1); }, true, 64, 48, 64, 48},
      {"cmyk.jpg", [](auto p) { jpeg(p, 64, 48, 1, 4); }, true, 64, 48, 64, 48},
      {"small.png", [](auto p) { save(ramp(300, 200), p, [](auto i, auto f) { return vips_pngsave(i, f, nullptr); }); },
       true, 300, 200, 300, 200},
      {"wide.png", [](auto p) { save(ramp(1024, 100), p, [](auto i, auto f) { return vips_pngsave(i, f, nullptr); }); },
       true, 1024, 100, 512, 50},
      {"palette.gif",
       [](auto p) { save(with_alpha(40, 20), p, [](auto i, auto f) { return vips_gifsave(i, f, nullptr); }); }, true,
       40, 20, 40, 20, true},
      {"colour-key.png", [](auto p) { png_with_transparent_colour(p); }, true, 40, 20, 40, 20, true},
      {"animated.gif",
       [](auto p) {
         Img frames = ramp(30, 60);
         Img paged;
         check(vips_copy(frames.p, paged.out(), nullptr), "copy");
         // The 30 x 60 strip is declared as pages of 20 rows, which makes three frames of 30 x 20.
         // The thumbnail is expected to be a single frame of that size, not the whole strip.
         vips_image_set_int(paged.p, "page-height", 20);
         save(paged, p, [](auto i, auto f) { return vips_gifsave(i, f, nullptr); });
       },
       true, 30, 20, 30, 20},
      {"picture.avif",
       [](auto p) {
         save(ramp(64, 32), p, [](auto i, auto f) {
           return vips_heifsave(i, f, "compression", VIPS_FOREIGN_HEIF_COMPRESSION_AV1, nullptr);
         });
       },
       true, 64, 32, 64, 32},
      {"icon.ico",
       [](auto p) { save(ramp(32, 32), p, [](auto i, auto f) { return vips_magicksave(i, f, "format", "ico", nullptr); }); },
       true, 32, 32, 32, 32},
      {"bitmap.bmp",
       [](auto p) { save(ramp(50, 30), p, [](auto i, auto f) { return vips_magicksave(i, f, "format", "bmp", nullptr); }); },
       true, 50, 30, 50, 30},
      {"scan.tiff", [](auto p) { save(ramp(70, 40), p, [](auto i, auto f) { return vips_tiffsave(i, f, nullptr); }); },
       true, 70, 40, 70, 40},
      {"photo.jpg", [](auto p) { save(ramp(60, 30), p, [](auto i, auto f) { return vips_pngsave(i, f, nullptr); }); },
       true, 60, 30, 60, 30},
      {"truncated.jpg",
       [](auto p) {
         jpeg(p, 800, 600);
         const std::string whole = read_bytes(p);
         // The first half keeps the JPEG header, so the file still looks like a picture, but its
         // pixel data stops early. It has to be refused, not shown as a partly filled thumbnail.
         write_bytes(p, whole.substr(0, whole.size() / 2));
       },
       false},
      {"photo.png", [](auto p) { write_bytes(p, "just some words\n"); }, false, 0, 0, 0, 0, false, "not a picture"},
      {"drawing.png",
       [](auto p) {
         // An SVG under a PNG name. Like the PDF and PostScript rows below, it has to be turned
         // down by its content, as no picture at all.
         write_bytes(p, "<?xml version=\"1.0\"?><svg xmlns=\"http://www.w3.org/2000/svg\" width=\"10\" height=\"10\"/>");
       },
       false, 0, 0, 0, 0, false, "not a picture"},
      {"paper.png", [](auto p) { write_bytes(p, "%PDF-1.4\n1 0 obj<<>>endobj\ntrailer<<>>\n%%EOF\n"); }, false, 0, 0, 0, 0,
       false, "not a picture"},
      {"program.png", [](auto p) { write_bytes(p, "%!PS-Adobe-3.0\nshowpage\n"); }, false, 0, 0, 0, 0, false,
       "not a picture"},
      {"bomb.png", [](auto p) { write_bytes(p, huge_png_header()); }, false, 0, 0, 0, 0, false,
       "declares 400000000 pixels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir / c.name;
    c.make(file);
    const PictureAnswer answer = pool_->run(PictureJob{JobKind::thumb, file, {}, 512, 80});
    if (!c.picture) {
      EXPECT_FALSE(answer.data);
      // Searching for an empty error_has finds it at position 0, so truncated.jpg passes whatever
      // the reason says.
      EXPECT_NE(answer.error.find(c.error_has), std::string::npos) << answer.error;
      continue;
    }
    // Fatal, because the checks below dereference data; it ends the whole table and not just this
    // row.
    ASSERT_TRUE(answer.data) << answer.error;
    EXPECT_EQ(answer.width, c.width);
    EXPECT_EQ(answer.height, c.height);
    const Measured m = measure(*answer.data);
    EXPECT_EQ(m.loader, "webpload_buffer");
    EXPECT_EQ(m.width, c.thumb_w);
    EXPECT_EQ(m.height, c.thumb_h);
    EXPECT_EQ(m.alpha, c.alpha);
    EXPECT_EQ(m.pages, 1);
    if (c.alpha) {
      // The rows with alpha are 40 x 20 and not scaled, so x = 2 lies well inside the transparent
      // left half.
      EXPECT_EQ(pixel(*answer.data, 2, 2).at(3), 0);  // the transparent half stays see-through
    }
  }
  // Upright by EXIF: red rises left to right in the stored ramp, green top
  // to bottom. A half turn and a mirror put the red on the left; a flip
  // puts the green on top.
  const auto reddest_left = [&](const std::string& name) {
    const auto a = pool_->run(PictureJob{JobKind::thumb, dir / name, {}, 512, 80});
    return pixel(*a.data, 5, 190).at(0) > pixel(*a.data, 505, 190).at(0);
  };
  const auto greenest_top = [&](const std::string& name) {
    const auto a = pool_->run(PictureJob{JobKind::thumb, dir / name, {}, 512, 80});
    return pixel(*a.data, 250, 5).at(1) > pixel(*a.data, 250, 378).at(1);
  };
  EXPECT_TRUE(reddest_left("turned3.jpg"));
  EXPECT_TRUE(reddest_left("mirrored2.jpg"));
  // Each mirrored file is also checked on the axis that must not change. A half turn done in place
  // of a mirror would pass the first check but fail this one.
  EXPECT_FALSE(reddest_left("mirrored4.jpg"));
  EXPECT_TRUE(greenest_top("mirrored4.jpg"));
  EXPECT_FALSE(greenest_top("mirrored2.jpg"));
}

TEST(ThumbSniff, DeclaredSizesAndKinds) {
  using pictures::Format;
  EXPECT_EQ(pictures::sniff(huge_png_header()), Format::png);
  EXPECT_EQ(pictures::declared_size(Format::png, huge_png_header()),
            (std::pair<std::uint64_t, std::uint64_t>{20000, 20000}));
  EXPECT_EQ(pictures::sniff("GIF89a\x10\0\x20\0"), Format::gif);
  // GIF stores its size as little-endian 16-bit numbers after the six signature bytes: 10 00 is 16
  // and 20 00 is 32. The explicit length of 10 keeps the zero bytes in the string.
  EXPECT_EQ(pictures::declared_size(Format::gif, std::string("GIF89a\x10\0\x20\0", 10)),
            (std::pair<std::uint64_t, std::uint64_t>{16, 32}));
  // 0x1c is the box length, 28 bytes. The literal is split after it because the f of ftyp would
  // otherwise be read as another hex digit.
  EXPECT_EQ(pictures::sniff(std::string("\0\0\0\x1c" "ftypavif\0\0\0\0avifmif1miaf", 28)), Format::avif);
  // The same container with heic as its brand and no avif in the list: the container alone is not
  // enough to be accepted.
  EXPECT_EQ(pictures::sniff(std::string("\0\0\0\x18" "ftypheic\0\0\0\0mif1heic", 24)), Format::none);
  EXPECT_EQ(pictures::sniff("<svg"), Format::none);
  EXPECT_EQ(pictures::sniff(""), Format::none);
}

TEST(ThumbCovers, SquaresOutOfProcess) {
  TempFolder dir("ks-covers");
  struct Crop {
    int w, h;
  };
  // The shapes cover a wide and a tall source, one a single pixel off square, one with an odd
  // surplus (641 - 480 = 161), one smaller than the result, which has to be enlarged, and one that
  // already fits.
  for (const Crop c : {Crop{640, 480}, Crop{481, 480}, Crop{480, 641}, Crop{100, 80}, Crop{512, 512}}) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    const fs::path file = dir / "p.png";
    save(ramp(c.w, c.h), file, [](auto i, auto f) { return vips_pngsave(i, f, nullptr); });
    // The picture travels as bytes inside the job, with the path left empty, and no pool is
    // involved.
    const auto answer = run_picture_job_once(PictureJob{JobKind::cover, {}, read_bytes(file), 512, 80},
                                             ks_test::core_bin());
    ASSERT_TRUE(answer.data) << answer.error;
    const Measured m = measure(*answer.data);
    EXPECT_EQ(m.width, 512);
    EXPECT_EQ(m.height, 512);
    EXPECT_FALSE(m.alpha);
  }
}

// The executable without its codec module beside it (a hard link elsewhere,
// so that its own folder is another): its picture process leaves at once,
// and the pool reports itself broken instead of failing picture by picture.
TEST(ThumbCodec, APoolWhoseProgramHasNoCodecModuleIsBroken) {
  TempFolder dir("ks-codec");
  const fs::path lonely = dir.path() / "ks-core";
  std::error_code error;
  fs::create_hard_link(ks_test::core_bin(), lonely, error);
  // A hard link cannot cross file systems, so a build folder on another one than the temporary
  // folder skips the test and does not fail it.
  if (error) GTEST_SKIP() << "no hard link to the executable here: " << error.message();
  jpeg(dir.path() / "a.jpg", 64, 48, 1);
  PicturePool pool(1, lonely);
  // The picture itself is good. The exception, in place of an answer carrying an error, is what
  // tells a caller that the program is at fault and not the file.
  EXPECT_THROW(pool.run(PictureJob{JobKind::thumb, dir.path() / "a.jpg", {}, 512, 80}), BrokenPool);
}
