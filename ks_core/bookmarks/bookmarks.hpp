#pragma once
// The browser screen's bookmarks as the routes see them: a tree of roots,
// folders and links in core.db, site icons, and the store's refusals. Every
// operation runs on the loop's thread; a refusal is raised before anything
// is written, and every change announces "bookmarks.changed" itself.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "ks_core/isotime.hpp"
#include "ks_sdk/json.hpp"

namespace ks_core::storage {
class Connection;
}
namespace ks_core::events {
class Broadcaster;
}

namespace ks_core::bookmarks {

using ks_sdk::Json;

inline constexpr std::size_t MAX_URL = 4096;     // characters
inline constexpr std::size_t MAX_TITLE = 300;    // characters
inline constexpr std::size_t MAX_ICON = 262144;  // bytes

// The store's refusal, in five kinds; the message is plain English.
class BookmarkError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// No such bookmark, or no icon for the site.
class UnknownBookmark : public BookmarkError {
 public:
  using BookmarkError::BookmarkError;
};
// An address, title, place, parent, site or picture that cannot be taken.
class BadBookmark : public BookmarkError {
 public:
  using BookmarkError::BookmarkError;
};
// A root is neither edited, moved nor removed.
class FixedRoot : public BookmarkError {
 public:
  using BookmarkError::BookmarkError;
};
// A folder asked into itself or into one of its own folders.
class FolderLoop : public BookmarkError {
 public:
  using BookmarkError::BookmarkError;
};
// More than MAX_ICON bytes.
class IconTooBig : public BookmarkError {
 public:
  using BookmarkError::BookmarkError;
};

struct Icon {
  std::string type;     // the stored media type
  std::string bytes;
  std::string fetched;  // ISO 8601 in UTC, to the millisecond
};

struct KeptIcon {
  std::string site;  // the site key the icon is stored under
  std::string type;  // the media type its bytes are
};

class Bookmarks {
 public:
  virtual ~Bookmarks() = default;
  // {"roots": [...]}, every record nested in position order.
  virtual Json tree() = 0;
  // The values as the request gave them; the store judges them.
  virtual Json add(const Json& parent, const Json& title, const Json& url, const Json& position) = 0;
  virtual Json edit(std::int64_t key, const Json& title, const Json& url) = 0;
  virtual Json move(std::int64_t key, const Json& position, const Json& parent) = 0;
  // {"removed", "parent", "position"}.
  virtual Json remove(std::int64_t key) = 0;
  virtual Icon icon(const std::string& site) = 0;
  virtual KeptIcon keep_icon(const Json& site, const std::string& bytes) = 0;
};

// "scheme://host", with ":port" only for a port other than the scheme's
// default; scheme and host in lower case, an IPv6 host in brackets.
// BadBookmark for anything that is not an http or https address with a host.
std::string site_of(std::string_view url);

// The media type a picture's first bytes show; BadBookmark for anything but
// PNG, ICO, JPEG, GIF and WebP (SVG and no bytes at all included).
std::string icon_type(std::string_view data);

using Now = std::function<isotime::UtcTime()>;

// The store over core.db's tables "bookmark" and "bookmark_icon". It borrows
// the connection and the channel, which outlive it.
class BookmarkStore final : public Bookmarks {
 public:
  BookmarkStore(storage::Connection& db, events::Broadcaster& events, Now now = {});

  Json tree() override;
  Json add(const Json& parent, const Json& title, const Json& url, const Json& position) override;
  Json edit(std::int64_t key, const Json& title, const Json& url) override;
  Json move(std::int64_t key, const Json& position, const Json& parent) override;
  Json remove(std::int64_t key) override;
  Icon icon(const std::string& site) override;
  KeptIcon keep_icon(const Json& site, const std::string& bytes) override;

  // The same store over another connection to the same file (on that
  // connection's thread), announcing nothing: its caller announces the change
  // on this store's thread once it committed, with announce().
  BookmarkStore on(storage::Connection& other) const;
  void announce();

 private:
  BookmarkStore(storage::Connection& db, events::Broadcaster* events, Now now);
  struct Row;
  std::optional<Row> row(std::int64_t key);
  Row existing(std::int64_t key);
  Row folder(const Json& parent);
  std::int64_t count_in(std::int64_t parent);
  Json record(std::int64_t key);
  void changed();

  storage::Connection& db_;
  events::Broadcaster* events_;
  Now now_;
};

}  // namespace ks_core::bookmarks
