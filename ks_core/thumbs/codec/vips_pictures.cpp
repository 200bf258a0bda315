// The picture codec module: everything that needs libvips, built as a
// library of its own that only a picture pool process loads (pictures.cpp).
// Every other process of the executable starts without libvips and the
// hundred libraries it brings, which a worker's start would otherwise pay for.
// Built with hidden symbols: only the entry point is seen from outside.
#include "ks_core/thumbs/codec/codec.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vips/vips.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

namespace ks_core::thumbs::vips_pictures {

namespace fs = std::filesystem;
using pictures::Format;
using pictures::MAX_PIXELS;
using pictures::PictureError;
using pictures::SNIFF_BYTES;
using pictures::Thumb;
using pictures::_ORIENTATION_TAG;

// The functions the module's table hands out (pictures.hpp says what each does).
Format sniff(std::string_view head);
std::optional<std::pair<std::uint64_t, std::uint64_t>> declared_size(Format format, std::string_view head);
void init_library();
Thumb render_image(const fs::path& source, int size, int quality);
std::string encode_frame(std::string_view bytes, int size, int quality);
std::string square_cover(std::string_view bytes, int size, int quality);

namespace {

// The byte readers do no bounds check; callers make sure that the bytes are there. The cast to
// uint8_t stops a char of 0x80 or more from being sign-extended. The bytes 01 2C read as 300 here
// and as 11265 in le16.
std::uint32_t be16(std::string_view s, std::size_t at) {
  return (static_cast<std::uint8_t>(s[at]) << 8) | static_cast<std::uint8_t>(s[at + 1]);
}
std::uint32_t be32(std::string_view s, std::size_t at) { return (be16(s, at) << 16) | be16(s, at + 2); }
std::uint32_t le16(std::string_view s, std::size_t at) {
  return static_cast<std::uint8_t>(s[at]) | (static_cast<std::uint8_t>(s[at + 1]) << 8);
}
std::uint32_t le24(std::string_view s, std::size_t at) { return le16(s, at) | (static_cast<std::uint8_t>(s[at + 2]) << 16); }
std::uint32_t le32(std::string_view s, std::size_t at) { return le16(s, at) | (le16(s, at + 2) << 16); }

// substr clamps to the length of the text, so a head shorter than the prefix compares unequal and
// needs no check of its own.
bool starts(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// An ISO media file opens with a box: length at 0, "ftyp" at 4, major brand at 8, a version at 12
// that is skipped, and compatible brands from 16 on. A box of 24 bytes therefore has two
// compatible brands, at 16 and 20.
bool avif_brands(std::string_view head) {
  if (head.size() < 16 || head.substr(4, 4) != "ftyp") return false;
  // The declared length is cut to the bytes at hand, so a false one cannot lead the scan past the
  // head.
  const std::size_t box = std::min<std::size_t>(be32(head, 0), head.size());
  if (box < 16) return false;
  auto avif = [](std::string_view brand) { return brand == "avif" || brand == "avis"; };
  if (avif(head.substr(8, 4))) return true;
  for (std::size_t at = 16; at + 4 <= box; at += 4)
    if (avif(head.substr(at, 4))) return true;
  return false;
}

// libvips gathers its messages in one buffer for the whole process. It is copied and then cleared,
// so that the next failure does not repeat this one's text.
[[noreturn]] void fail(const std::string& what) {
  std::string detail = vips_error_buffer();
  vips_error_clear();
  while (!detail.empty() && (detail.back() == '\n' || detail.back() == ' ')) detail.pop_back();
  throw PictureError(detail.empty() ? what : what + ": " + detail);
}

// Owns one reference to a VipsImage and can be moved but not copied, so it is released once. out()
// hands the bare pointer to libvips to fill, and must be used on an empty Image or the reference
// held before is lost. width() and height() need a filled one.
struct Image {
  VipsImage* p = nullptr;
  Image() = default;
  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;
  Image(Image&& other) noexcept : p(std::exchange(other.p, nullptr)) {}
  Image& operator=(Image&& other) noexcept {
    // The old reference goes to the other side and is released when that object dies.
    std::swap(p, other.p);
    return *this;
  }
  ~Image() {
    if (p) g_object_unref(p);
  }
  VipsImage** out() { return &p; }
  int width() const { return p->Xsize; }
  int height() const { return p->Ysize; }
};

void check_pixels(std::uint64_t width, std::uint64_t height) {
  if (width == 0 || height == 0) throw PictureError("the picture declares no pixels");
  // The sides are 64 bits wide, so even two sides of 32 bits multiply without overflow.
  if (width * height > MAX_PIXELS)
    throw PictureError("the picture declares " + std::to_string(width * height) + " pixels, more than " +
                       std::to_string(MAX_PIXELS));
}

// Refuses by the header alone, before any decoder sees the file.
Format admit(std::string_view head) {
  const Format format = vips_pictures::sniff(head);
  if (format == Format::none) throw PictureError("not a picture of a supported kind");
  // No declared size is not a refusal: TIFF, AVIF and ICO never give one here, and a JPEG's may
  // lie beyond the head. Those are measured in open_file or decode_bytes once the decoder has read
  // the header.
  if (auto size = vips_pictures::declared_size(format, head)) check_pixels(size->first, size->second);
  return format;
}

std::string read_head(const fs::path& source) {
  // Non-blocking open: a FIFO or device under a picture's name must not
  // hold the process; only a regular file is read.
  const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) throw PictureError(std::string("cannot open: ") + std::strerror(errno));
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    throw PictureError("not a regular file");
  }
  // A file shorter than SNIFF_BYTES is normal: the loop stops at its end and the head is cut to
  // what was read.
  std::string head(SNIFF_BYTES, '\0');
  std::size_t got = 0;
  while (got < head.size()) {
    const ssize_t n = ::read(fd, head.data() + got, head.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  head.resize(got);
  return head;
}

// Without this, libvips would return a cut-off file as a picture with its missing part blank.
constexpr VipsFailOn FAIL_ON = VIPS_FAIL_ON_TRUNCATED;

// Lazily opened: only the header has been read when this returns.
Image open_file(Format format, const fs::path& source, int shrink = 1) {
  Image image;
  const char* path = source.c_str();
  // Stays -1 for Format::none, which then ends in the same refusal as a failed load.
  int rc = -1;
  switch (format) {
    case Format::jpeg: rc = vips_jpegload(path, image.out(), "shrink", shrink, "fail_on", FAIL_ON, nullptr); break;
    case Format::png: rc = vips_pngload(path, image.out(), "fail_on", FAIL_ON, nullptr); break;
    case Format::gif: rc = vips_gifload(path, image.out(), "fail_on", FAIL_ON, nullptr); break;
    case Format::webp: rc = vips_webpload(path, image.out(), "fail_on", FAIL_ON, nullptr); break;
    case Format::tiff: rc = vips_tiffload(path, image.out(), "fail_on", FAIL_ON, nullptr); break;
    case Format::avif: rc = vips_heifload(path, image.out(), "fail_on", FAIL_ON, nullptr); break;
    case Format::bmp:
    case Format::ico: {
      // The coder is named, so ImageMagick never guesses one from the content.
      const std::string named = std::string(format == Format::bmp ? "BMP:" : "ICO:") + source.string();
      rc = vips_magickload(named.c_str(), image.out(), "fail_on", FAIL_ON, nullptr);
      break;
    }
    case Format::none: break;
  }
  if (rc != 0) fail("the decoder refused the file");
  // The second pixel check, now on the size the decoder itself reports, and still before the
  // pixels are decoded. It covers the formats whose head declared nothing.
  check_pixels(static_cast<std::uint64_t>(image.width()), static_cast<std::uint64_t>(image.height()));
  return image;
}

// Decoded into memory now, so that a broken file fails here.
Image decoded(const Image& image) {
  Image out;
  // Running the pipeline into memory also cuts the tie to the source: afterwards the file may be
  // removed, or the caller's buffer freed.
  out.p = vips_image_copy_memory(image.p);
  if (!out.p) fail("the picture did not decode");
  return out;
}

// BMP and ICO reach ImageMagick only with a named coder, which takes a file.
class TempFile {
 public:
  explicit TempFile(std::string_view bytes) {
    const char* dir = std::getenv("TMPDIR");
    // mkstemp replaces the six X in place, so the pattern holds the real name only after the call.
    std::string pattern = std::string(dir && *dir ? dir : "/tmp") + "/ks-picture-XXXXXX";
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) throw PictureError(std::string("cannot make a temporary file: ") + std::strerror(errno));
    path_ = pattern;
    std::size_t put = 0;
    while (put < bytes.size()) {
      const ssize_t n = ::write(fd, bytes.data() + put, bytes.size() - put);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(fd);
        throw PictureError(std::string("cannot write a temporary file: ") + std::strerror(errno));
      }
      put += static_cast<std::size_t>(n);
    }
    ::close(fd);
  }
  ~TempFile() { ::unlink(path_.c_str()); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Fully decoded, at the stored size.
Image decode_bytes(std::string_view bytes) {
  // The whole content serves as the head here, so a JPEG's frame header is found however far in it
  // lies.
  const Format format = admit(bytes);
  if (format == Format::bmp || format == Format::ico) {
    TempFile file(bytes);
    // The result is complete in memory before `file` goes out of scope and unlinks its path; a
    // lazy image would lose its source.
    return decoded(open_file(format, file.path()));
  }
  Image image;
  // libvips takes a non-const pointer but only reads through it. It does not copy the bytes
  // either, which is why the image is decoded before this returns.
  void* data = const_cast<char*>(bytes.data());
  const std::size_t n = bytes.size();
  int rc = -1;
  switch (format) {
    case Format::jpeg: rc = vips_jpegload_buffer(data, n, image.out(), "fail_on", FAIL_ON, nullptr); break;
    case Format::png: rc = vips_pngload_buffer(data, n, image.out(), "fail_on", FAIL_ON, nullptr); break;
    case Format::gif: rc = vips_gifload_buffer(data, n, image.out(), "fail_on", FAIL_ON, nullptr); break;
    case Format::webp: rc = vips_webpload_buffer(data, n, image.out(), "fail_on", FAIL_ON, nullptr); break;
    case Format::tiff: rc = vips_tiffload_buffer(data, n, image.out(), "fail_on", FAIL_ON, nullptr); break;
    case Format::avif: rc = vips_heifload_buffer(data, n, image.out(), "fail_on", FAIL_ON, nullptr); break;
    default: break;
  }
  if (rc != 0) fail("the decoder refused the picture");
  check_pixels(static_cast<std::uint64_t>(image.width()), static_cast<std::uint64_t>(image.height()));
  return decoded(image);
}

// Answers 1, meaning upright, when the tag is absent or is not a number. The error is cleared so
// that a later fail() does not report it.
int orientation(const Image& image) {
  int value = 1;
  if (vips_image_get_typeof(image.p, VIPS_META_ORIENTATION) == 0) return 1;
  if (vips_image_get_int(image.p, VIPS_META_ORIENTATION, &value) != 0) {
    vips_error_clear();
    return 1;
  }
  return value;
}

// Values 5 to 8 involve a quarter turn and so swap width and height; 2 to 4 only mirror or turn by
// half.
bool quarter_turned(const Image& image) {
  const int value = orientation(image);
  return value >= 5 && value <= 8;
}

// sRGB, 8 bits, RGBA when the picture carries any alpha (libvips turns a
// palette's transparent entry and a declared transparent colour into one),
// RGB otherwise.
Image encodable(const Image& image) {
  // Asked of the source image, before the conversions below can change its bands or its
  // interpretation.
  const bool alpha = vips_image_hasalpha(image.p);
  Image current;
  if (vips_copy(image.p, current.out(), nullptr) != 0) fail("copy");
  if (current.p->Type != VIPS_INTERPRETATION_sRGB || current.p->BandFmt != VIPS_FORMAT_UCHAR) {
    Image converted;
    if (vips_colourspace(current.p, converted.out(), VIPS_INTERPRETATION_sRGB, nullptr) != 0)
      fail("the picture did not convert to RGB");
    current = std::move(converted);
  }
  // Makes sure of 8 bits whatever the colour conversion returned.
  if (current.p->BandFmt != VIPS_FORMAT_UCHAR) {
    Image cast;
    if (vips_cast_uchar(current.p, cast.out(), nullptr) != 0) fail("the picture did not convert to 8 bits");
    current = std::move(cast);
  }
  const int want = alpha ? 4 : 3;
  // Extra bands are cut from the end: with alpha, a picture of 5 bands keeps bands 0 to 3. Too few
  // bands are refused, since there is nothing to fill them with.
  if (current.p->Bands > want) {
    Image trimmed;
    if (vips_extract_band(current.p, trimmed.out(), 0, "n", want, nullptr) != 0) fail("bands");
    current = std::move(trimmed);
  } else if (current.p->Bands < want) {
    fail("the picture did not convert to RGB");
  }
  return current;
}

// Without an effort the option is left out of the call and the encoder's own default applies.
std::string webp_bytes(const Image& image, int quality, std::optional<int> effort) {
  void* buffer = nullptr;
  std::size_t length = 0;
  const int rc = effort ? vips_webpsave_buffer(image.p, &buffer, &length, "Q", quality, "effort", *effort, "strip",
                                               TRUE, "lossless", FALSE, nullptr)
                        : vips_webpsave_buffer(image.p, &buffer, &length, "Q", quality, "strip", TRUE, "lossless",
                                               FALSE, nullptr);
  if (rc != 0) fail("the picture did not encode as WebP");
  // The buffer was allocated by libvips through GLib, so it is copied and then given back with
  // g_free.
  std::string bytes(static_cast<const char*>(buffer), length);
  g_free(buffer);
  return bytes;
}

// Fit within size x size, never enlarged; then as WebP, effort 4, no metadata.
std::string as_webp(const Image& image, int size, int quality) {
  Image shrunk;
  // With size 512, a picture of 4000x3000 becomes 512x384 and one of 320x200 keeps its size.
  // no_rotate keeps libvips from turning the picture by its tag, as render_image has already done
  // so where needed.
  if (image.width() > size || image.height() > size) {
    if (vips_thumbnail_image(image.p, shrunk.out(), size, "height", size, "size", VIPS_SIZE_DOWN, "no_rotate", TRUE,
                             nullptr) != 0)
      fail("the picture did not shrink");
  } else if (vips_copy(image.p, shrunk.out(), nullptr) != 0) {
    fail("copy");
  }
  return webp_bytes(encodable(shrunk), quality, 4);
}

}  // namespace

// Goes by the leading bytes alone, never by a file name. The long signatures come first and the
// weak ones of BMP and ICO last.
Format sniff(std::string_view head) {
  if (starts(head, "\xFF\xD8\xFF")) return Format::jpeg;
  if (starts(head, "\x89PNG\r\n\x1a\n")) return Format::png;
  if (starts(head, "GIF87a") || starts(head, "GIF89a")) return Format::gif;
  if (head.size() >= 12 && starts(head, "RIFF") && head.substr(8, 4) == "WEBP") return Format::webp;
  // The length is given because the signature contains a zero byte, at which a plain literal would
  // end.
  if (starts(head, std::string_view("II*\0", 4)) || starts(head, std::string_view("MM\0*", 4))) return Format::tiff;
  if (avif_brands(head)) return Format::avif;
  // Two letters prove little, so the 26 bytes that declared_size reads are required as well.
  if (head.size() >= 26 && starts(head, "BM")) return Format::bmp;
  // The ICO signature is mostly zeros; a count of at least one image is asked for to make it less
  // likely by chance.
  if (head.size() >= 6 && starts(head, std::string_view("\0\0\1\0", 4)) && le16(head, 4) > 0) return Format::ico;
  return Format::none;
}

// Answers nothing when the head is too short or does not have the expected form; admit then lets
// the file through to the check after opening.
std::optional<std::pair<std::uint64_t, std::uint64_t>> declared_size(Format format, std::string_view head) {
  using Size = std::pair<std::uint64_t, std::uint64_t>;
  switch (format) {
    case Format::png:
      // The signature takes 8 bytes and the chunk length 4, so the first chunk's type is at 12,
      // its width at 16 and its height at 20.
      if (head.size() >= 24 && head.substr(12, 4) == "IHDR") return Size{be32(head, 16), be32(head, 20)};
      return std::nullopt;
    case Format::gif:
      if (head.size() >= 10) return Size{le16(head, 6), le16(head, 8)};
      return std::nullopt;
    case Format::bmp: {
      if (head.size() < 26) return std::nullopt;
      // A negative height marks a bitmap stored from the top down, so -480 counts as 480. Widening
      // to 64 bits before negating keeps the lowest 32-bit value from overflowing.
      const auto w = static_cast<std::int32_t>(le32(head, 18));
      const auto h = static_cast<std::int32_t>(le32(head, 22));
      return Size{static_cast<std::uint64_t>(w < 0 ? -static_cast<std::int64_t>(w) : w),
                  static_cast<std::uint64_t>(h < 0 ? -static_cast<std::int64_t>(h) : h)};
    }
    case Format::webp: {
      // 30 bytes reach the end of the furthest field of the three variants below.
      if (head.size() < 30) return std::nullopt;
      const std::string_view chunk = head.substr(12, 4);
      // VP8X and VP8L store each side less one, so a stored 639 means 640. VP8X gives each side 24
      // bits; VP8L packs two sides of 14 bits into one word.
      if (chunk == "VP8X") return Size{le24(head, 24) + 1ULL, le24(head, 27) + 1ULL};
      if (chunk == "VP8L" && static_cast<std::uint8_t>(head[20]) == 0x2f) {
        const std::uint32_t bits = le32(head, 21);
        return Size{(bits & 0x3fff) + 1ULL, ((bits >> 14) & 0x3fff) + 1ULL};
      }
      // The plain lossy variant stores the sides as they are, in 14 bits; the two bits above are a
      // scaling hint and are masked off.
      if (chunk == "VP8 ") return Size{le16(head, 26) & 0x3fffU, le16(head, 28) & 0x3fffU};
      return std::nullopt;
    }
    case Format::jpeg: {
      // Walks from segment to segment, starting behind the two bytes of the start marker, until a
      // frame header shows the size.
      std::size_t at = 2;
      while (at + 4 <= head.size()) {
        if (static_cast<std::uint8_t>(head[at]) != 0xFF) return std::nullopt;
        const std::uint8_t marker = static_cast<std::uint8_t>(head[at + 1]);
        // Any number of FF bytes may precede a marker, so the walk moves one byte and looks again.
        if (marker == 0xFF) {
          ++at;
          continue;
        }
        // These markers stand alone, with no length behind them.
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) {
          at += 2;
          continue;
        }
        const std::uint32_t length = be16(head, at + 2);
        // C0 to CF start a frame, except C4, C8 and CC, which have other uses.
        const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frame) {
          if (at + 9 > head.size()) return std::nullopt;
          // Behind the length come one byte of precision, then the height and only then the width.
          return Size{be16(head, at + 7), be16(head, at + 5)};
        }
        // The length counts its own two bytes, so less than 2 is malformed. A segment at 2 with
        // length 16 leads to the next one at 20.
        if (length < 2) return std::nullopt;
        at += 2 + length;
      }
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

void init_library() {
  if (VIPS_INIT("ks-core") != 0) throw PictureError("the image library did not start");
  // One worker thread, and no operation cache: with the cache, a path loaded twice could be
  // answered from the first result though the file had changed.
  vips_concurrency_set(1);
  vips_cache_set_max(0);
  vips_cache_set_max_mem(0);
  vips_cache_set_max_files(0);
  // Nothing but the named decoders may run, whatever a file claims to be.
  vips_operation_block_set("VipsForeignLoad", TRUE);
  for (const char* allowed : {"VipsForeignLoadJpeg", "VipsForeignLoadPng", "VipsForeignLoadNsgif",
                              "VipsForeignLoadWebp", "VipsForeignLoadTiff", "VipsForeignLoadHeif",
                              "VipsForeignLoadMagickFile"})
    vips_operation_block_set(allowed, FALSE);
}

// Works in a fixed order: check the head, open lazily for the stored size and the turn, reopen a
// large JPEG reduced, decode, turn upright, then shrink and encode.
Thumb render_image(const fs::path& source, int size, int quality) {
  const std::string head = read_head(source);
  const Format format = admit(head);
  Image header = open_file(format, source);
  // Size and turn are noted now, because `header` is given up below and a reduced JPEG reports
  // smaller sides.
  const int stored_width = header.width();
  const int stored_height = header.height();
  const bool turned = quarter_turned(header);
  Image reduced;
  if (format == Format::jpeg) {
    // The strongest reduction at which both sides still cover the box.
    int shrink = 1;
    // For 4000x3000 and size 512, a shrink of 8 gives 500x375, too small, and 4 gives 1000x750, so
    // 4 is taken. The decoder then has far fewer pixels to produce, and the final shrink still
    // starts from enough.
    for (int s : {8, 4, 2})
      if (stored_width / s >= size && stored_height / s >= size) {
        shrink = s;
        break;
      }
    if (shrink > 1) {
      // Releases the first opening before the file is opened a second time.
      header = Image();
      reduced = open_file(format, source, shrink);
    } else {
      reduced = std::move(header);
    }
  } else {
    reduced = std::move(header);
  }
  Image pixels = decoded(reduced);
  Image upright;
  if (orientation(pixels) != 1) {
    // A failed turn does not fail the thumbnail: the error is dropped and the pixels go on as
    // stored.
    if (vips_autorot(pixels.p, upright.out(), nullptr) != 0) {
      vips_error_clear();
      upright = std::move(pixels);
    }
  } else {
    upright = std::move(pixels);
  }
  Thumb thumb;
  thumb.webp = as_webp(upright, size, quality);
  // Reports the upright size of the original, not of the thumbnail: 4000x3000 with orientation 6
  // gives 3000x4000, while the WebP for size 512 is 384x512.
  thumb.width = turned ? stored_height : stored_width;
  thumb.height = turned ? stored_width : stored_height;
  return thumb;
}

// Applies no orientation tag, unlike render_image.
std::string encode_frame(std::string_view bytes, int size, int quality) {
  return as_webp(decode_bytes(bytes), size, quality);
}

std::string square_cover(std::string_view bytes, int size, int quality) {
  const Image picture = decode_bytes(bytes);
  const Image converted = encodable(picture);
  // Takes the largest centred square: 1280x720 has an edge of 720, left 280 and top 0. An odd
  // remainder leaves the extra pixel on the right or at the bottom.
  const int edge = std::min(converted.width(), converted.height());
  const int left = (converted.width() - edge) / 2;
  const int top = (converted.height() - edge) / 2;
  Image square;
  if (vips_extract_area(converted.p, square.out(), left, top, edge, edge, nullptr) != 0) fail("crop");
  // May be above 1: an edge of 100 and a size of 300 give 3, so small pictures are enlarged here,
  // which as_webp never does. The edge is not zero, as decode_bytes refuses pictures without
  // pixels.
  const double scale = static_cast<double>(size) / edge;
  Image resized;
  if (vips_resize(square.p, resized.out(), scale, "kernel", VIPS_KERNEL_LANCZOS3, nullptr) != 0) fail("resize");
  if (resized.width() != size || resized.height() != size) {
    // Rounding may leave a pixel over or short.
    Image exact;
    // Centres the picture on exactly size x size, cutting what is over and repeating the border
    // pixels where it is short.
    if (vips_gravity(resized.p, exact.out(), VIPS_COMPASS_DIRECTION_CENTRE, size, size, "extend", VIPS_EXTEND_COPY,
                     nullptr) != 0)
      fail("resize");
    resized = std::move(exact);
  }
  return webp_bytes(resized, quality, std::nullopt);
}

}  // namespace ks_core::thumbs::vips_pictures

// C linkage keeps the name unmangled, so the symbol matches CODEC_ENTRY and can be looked up by
// that string.
extern "C" KS_CODEC_ENTRY_VISIBLE const ks_core::thumbs::pictures::Codec* ks_pictures_codec() {
  namespace v = ks_core::thumbs::vips_pictures;
  // The order must follow the fields of Codec. encode_frame and square_cover have the same type,
  // so swapping them would compile without a word. Being static, the table outlives the call.
  static const ks_core::thumbs::pictures::Codec codec{
      v::sniff, v::declared_size, v::init_library, v::render_image, v::encode_frame, v::square_cover,
  };
  return &codec;
}
