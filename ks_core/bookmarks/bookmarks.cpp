/*
 * Keeps a tree of folders and links in an SQLite table, ordered by position within each parent,
 * and a table of site pictures beside it. A change judges the JSON values it was given first, then
 * writes, announces the change and, except for a removal or a picture, reads the record back to
 * answer with it. Records turns rows into nested JSON for both record() and tree(). site_of()
 * reduces an address to the key that joins links to their pictures, so both sides must go through
 * it.
 */
#include "ks_core/bookmarks/bookmarks.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ks_core/events.hpp"
#include "ks_core/storage/connection.hpp"
#include "ks_sdk/pytext.hpp"
#include "ks_sdk/transfer/hosts.hpp"

namespace ks_core::bookmarks {

namespace pytext = ks_sdk::pytext;

namespace {

// ---- judging the values a request gave ------------------------------------------------------

// An integer, not a boolean; one past the signed range stands for "more
// than any row or place", which is what such a number means here.
std::optional<std::int64_t> whole(const Json& value) {
  // Asked first because is_number_integer() is also true of unsigned values, and reading a large
  // one as signed would wrap: 2^64 - 1 would come out as -1 instead of the greatest int64.
  if (value.is_number_unsigned()) {
    const auto held = value.get<std::uint64_t>();
    return held > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(held);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

std::string checked_url(const Json& url) {
  if (!url.is_string() || pytext::length(url.get_ref<const std::string&>()) > MAX_URL)
    throw BadBookmark("a bookmark's address must be a web address of at most 4096 characters");
  const auto& text = url.get_ref<const std::string&>();
  // Called for its refusal alone; the address is kept exactly as given, not in its reduced form.
  site_of(text);
  return text;
}

std::string checked_title(const Json& title) {
  if (!title.is_string()) throw BadBookmark("a bookmark's title must be text");
  // Cut as UTF-32, so no character's UTF-8 bytes are split. Stripping comes first, so outer blanks
  // do not use up the limit. A long title is shortened, where a long address is refused.
  std::u32string kept = pytext::to_utf32(pytext::strip(title.get_ref<const std::string&>()));
  if (kept.size() > MAX_TITLE) kept.resize(MAX_TITLE);
  return pytext::to_utf8(kept);
}

// The place in a folder holding `others` bookmarks: the end for none, never past it.
std::int64_t place_of(const Json& position, std::int64_t others) {
  // With 3 others, null gives 3, 1 gives 1 and 10 gives 3, while -1 and 2.5 are refused.
  if (position.is_null()) return others;
  const auto asked = whole(position);
  if (!asked) throw BadBookmark("position must be a whole number");
  if (*asked < 0) throw BadBookmark("a position is never negative");
  return std::min(*asked, others);
}

// Moves the bookmarks of `parent` at or after `from` by `by` places, all but
// `except`: every opening and closing of a gap in a folder.
void shift(storage::Connection& db, std::int64_t parent, std::int64_t from, int by,
           std::optional<std::int64_t> except = std::nullopt) {
  // IS NOT matters when no row is excepted: with NULL bound, "id IS NOT NULL" holds for each row,
  // while "id <> NULL" would match none. Moving by 1 from place 1 turns places 0, 1, 2 into 0, 2,
  // 3 and leaves 1 open.
  SQLite::Statement update(db.db(),
                           "UPDATE bookmark SET position = position + ? WHERE parent = ? AND position >= ? "
                           "AND id IS NOT ?");
  update.bind(1, by);
  update.bind(2, parent);
  update.bind(3, from);
  if (except)
    update.bind(4, *except);
  else
    update.bind(4);
  update.exec();
}

std::string no_bookmark(std::int64_t key) { return "no bookmark " + std::to_string(key); }

// ---- reading rows into records ---------------------------------------------------------------------

struct Node {
  std::int64_t id = 0;
  // Empty for a root, which is how tree() finds where to start.
  std::optional<std::int64_t> parent;
  // A row with a role is fixed: edit(), move() and remove() refuse it.
  std::optional<std::string> role;
  std::string title;
  // Empty for a folder. A row counts as a link when it has an address and no role.
  std::optional<std::string> url;
  std::int64_t position = 0;
};

// node_of() reads these by number, so the order here and the indexes there must change together.
constexpr std::string_view NODE_COLUMNS = "id, parent, role, title, url, position";

Node node_of(SQLite::Statement& query) {
  Node node;
  node.id = query.getColumn(0).getInt64();
  if (!query.getColumn(1).isNull()) node.parent = query.getColumn(1).getInt64();
  if (!query.getColumn(2).isNull()) node.role = query.getColumn(2).getString();
  node.title = query.getColumn(3).getString();
  if (!query.getColumn(4).isNull()) node.url = query.getColumn(4).getString();
  node.position = query.getColumn(5).getInt64();
  return node;
}

using Fetched = std::unordered_map<std::string, std::string>;

// Loads the times of all pictures in one query, so that building a tree needs no lookup in the
// database for each link.
Fetched fetch_times(storage::Connection& db) {
  Fetched out;
  SQLite::Statement& query = db.cached("SELECT site, fetched FROM bookmark_icon");
  while (query.executeStep()) out.emplace(query.getColumn(0).getString(), query.getColumn(1).getString());
  // The statement is shared and used again; left unreset, it would keep its read open.
  query.reset();
  return out;
}

// Rows given in (parent, position) order, built into records from any of
// them down. A row met twice (a cycle planted in the table) is left out the
// second time, so a damaged table still gives an answer.
class Records {
 public:
  Records(std::vector<Node> nodes, Fetched fetched) : nodes_(std::move(nodes)), fetched_(std::move(fetched)) {
    index_.reserve(nodes_.size());
    seen_.reserve(nodes_.size());
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
      index_.emplace(nodes_[i].id, i);
      // Indexes are added in the order of the rows, so the query's ORDER BY becomes the order of
      // the children.
      if (nodes_[i].parent) children_[*nodes_[i].parent].push_back(i);
    }
  }

  // The pointer stays good as long as the object, since nodes_ is not resized after construction.
  Node* find(std::int64_t id) {
    const auto found = index_.find(id);
    return found == index_.end() ? nullptr : &nodes_[found->second];
  }

  // Consumes the rows it builds: each record is built once.
  Json build(Node& node) {
    // Null marks a row already built. This also guards the moves below, which leave a built row
    // without its title and address.
    if (!seen_.insert(node.id).second) return nullptr;
    // Members put in order straight into the object: the tree is built whole
    // for every request, and the initialiser-list form costs a copy of each.
    Json out = Json::object();
    auto& members = out.get_ref<Json::object_t&>();
    if (node.url && !node.role) {
      Json site = "";
      Json icon = nullptr;
      try {
        std::string key = site_of(*node.url);
        // A link's icon is the time its picture was fetched, or null when none is kept; the
        // picture itself is read through icon().
        if (const auto found = fetched_.find(key); found != fetched_.end()) icon = found->second;
        // Moved only after the lookup, which still needs the key.
        site = std::move(key);
      } catch (const BadBookmark&) {
        // A row written past the store: shown, with no site to go by.
      }
      members.reserve(5);
      members.try_emplace("id", node.id);
      members.try_emplace("title", std::move(node.title));
      members.try_emplace("url", std::move(*node.url));
      members.try_emplace("site", std::move(site));
      members.try_emplace("icon", std::move(icon));
      return out;
    }
    Json children = Json::array();
    if (const auto found = children_.find(node.id); found != children_.end()) {
      auto& list = children.get_ref<Json::array_t&>();
      list.reserve(found->second.size());
      for (const std::size_t i : found->second) {
        // Recurses once for each level of folders; a null child is a row met before and is left
        // out.
        Json child = build(nodes_[i]);
        if (!child.is_null()) list.push_back(std::move(child));
      }
    }
    members.reserve(4);
    members.try_emplace("id", node.id);
    members.try_emplace("role", node.role ? Json(std::move(*node.role)) : Json(nullptr));
    members.try_emplace("title", std::move(node.title));
    members.try_emplace("children", std::move(children));
    return out;
  }

 private:
  std::vector<Node> nodes_;
  Fetched fetched_;
  std::unordered_map<std::int64_t, std::size_t> index_;
  std::unordered_map<std::int64_t, std::vector<std::size_t>> children_;
  std::unordered_set<std::int64_t> seen_;
};

}  // namespace

// ---- sites and pictures ------------------------------------------------------------------------------

std::string site_of(std::string_view url) {
  // The result is scheme, host and, where it is not the default, port; path and user are dropped.
  // For https, the authority "u@Host:443" becomes the host "host" with no port, while 8443 would
  // be kept.
  const auto refused = [url] { return BadBookmark("not a web address: " + pytext::repr(url)); };
  ks_sdk::transfer::AddressParts parts;
  try {
    parts = ks_sdk::transfer::split_address(url);
  } catch (const std::invalid_argument&) {
    throw refused();
  }
  if ((parts.scheme != "http" && parts.scheme != "https") || !parts.authority) throw refused();
  std::string_view info = *parts.authority;
  // The last "@" ends the user part, so one inside a password is not taken for the start of the
  // host.
  if (const auto at = info.rfind('@'); at != std::string_view::npos) info.remove_prefix(at + 1);
  std::string_view host, port;
  // An IPv6 host has colons of its own, so inside brackets none of them starts a port; that is
  // looked for after "]".
  const auto open = info.find('[');
  const bool bracketed = open != std::string_view::npos;
  if (bracketed) {
    const std::string_view inside = info.substr(open + 1);
    const auto close = inside.find(']');
    host = inside.substr(0, close);
    if (close != std::string_view::npos) {
      const std::string_view after = inside.substr(close + 1);
      if (const auto colon = after.find(':'); colon != std::string_view::npos) port = after.substr(colon + 1);
    }
  } else {
    // Splits at the first colon, so "a:b:80" leaves "b:80" as the port, which the digit check
    // refuses.
    const auto colon = info.find(':');
    host = info.substr(0, colon);
    if (colon != std::string_view::npos) port = info.substr(colon + 1);
  }
  if (host.empty()) throw refused();
  // As urlsplit's hostname: lower case up to an IPv6 zone, the zone as written.
  const auto zone = host.find('%');
  std::string lowered = pytext::lower(host.substr(0, zone));
  if (zone != std::string_view::npos) lowered += host.substr(zone);

  const int fallback = parts.scheme == "https" ? 443 : 80;
  int number = fallback;
  // A colon with nothing after it means the default port.
  if (!port.empty()) {
    number = 0;
    for (const char c : port) {
      if (c < '0' || c > '9') throw refused();
      // Held at 65536, one past the highest port, so a long run of digits cannot overflow the int
      // and is still refused below. Leading zeros do no harm: "0443" is 443.
      number = std::min(number * 10 + (c - '0'), 65536);
    }
    if (number > 65535) throw refused();
  }
  std::string site = parts.scheme + "://" + (bracketed ? "[" + lowered + "]" : lowered);
  // Leaving out the default port gives one site one key, whether or not the address spelled the
  // port out.
  if (number != fallback) site += ":" + std::to_string(number);
  return site;
}

std::string icon_type(std::string_view data) {
  // Data shorter than the head compares unequal, so empty or cut-off data falls through to the
  // refusal.
  const auto starts = [data](std::string_view head) { return data.substr(0, head.size()) == head; };
  if (starts(std::string_view("\x89PNG\r\n\x1a\n", 8))) return "image/png";
  // The length is given because the head begins with a zero byte, where a plain literal would end
  // and match anything.
  if (starts(std::string_view("\0\0\1\0", 4))) return "image/x-icon";
  if (starts("\xff\xd8\xff")) return "image/jpeg";
  if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
  // RIFF also opens other formats, such as WAV, so the name at bytes 8 to 11 decides. The size is
  // tested first because substr throws when it starts past the end.
  if (data.size() >= 12 && starts("RIFF") && data.substr(8, 4) == "WEBP") return "image/webp";
  throw BadBookmark("an icon must be a PNG, ICO, JPEG, GIF or WebP picture");
}

// ---- the store -------------------------------------------------------------------------------------------

struct BookmarkStore::Row : Node {};

// The store made here has no broadcaster, so its changes are written without being announced. It
// shares this store's clock.
BookmarkStore BookmarkStore::on(storage::Connection& other) const { return BookmarkStore(other, nullptr, now_); }

BookmarkStore::BookmarkStore(storage::Connection& db, events::Broadcaster* events, Now now)
    : db_(db), events_(events), now_(std::move(now)) {}

BookmarkStore::BookmarkStore(storage::Connection& db, events::Broadcaster& events, Now now)
    : db_(db), events_(&events), now_(std::move(now)) {
  // An empty clock is replaced here, because add() and keep_icon() call now_ without asking
  // whether it is set.
  if (!now_)
    now_ = [] { return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()); };
}

std::optional<BookmarkStore::Row> BookmarkStore::row(std::int64_t key) {
  SQLite::Statement& query = db_.cached("SELECT " + std::string(NODE_COLUMNS) + " FROM bookmark WHERE id = ?");
  query.bind(1, key);
  std::optional<Row> out;
  if (query.executeStep()) out = Row{node_of(query)};
  // The row has been copied out by now, so the shared statement can be reset on both paths, found
  // or not.
  query.reset();
  return out;
}

BookmarkStore::Row BookmarkStore::existing(std::int64_t key) {
  auto found = row(key);
  if (!found) throw UnknownBookmark(no_bookmark(key));
  return *found;
}

BookmarkStore::Row BookmarkStore::folder(const Json& parent) {
  // Null is no whole number, so a missing parent is refused here rather than read as the top
  // level.
  const auto key = whole(parent);
  if (!key) throw BadBookmark("parent must be a whole number");
  // Named as the request gave it, also past the range of a row id.
  auto found = row(*key);
  if (!found) throw UnknownBookmark("no bookmark " + parent.dump());
  // The same test for a link as in Records::build(): a row with a role counts as a folder even if
  // it has an address.
  if (found->url && !found->role) throw BadBookmark("bookmark " + parent.dump() + " is a link, not a folder");
  return *found;
}

// Counts links and folders directly inside, not those deeper down. Since places start at 0, the
// count is also the place after the last.
std::int64_t BookmarkStore::count_in(std::int64_t parent) {
  SQLite::Statement& query = db_.cached("SELECT count(*) FROM bookmark WHERE parent = ?");
  query.bind(1, parent);
  query.executeStep();
  const std::int64_t count = query.getColumn(0).getInt64();
  query.reset();
  return count;
}

Json BookmarkStore::record(std::int64_t key) {
  // UNION, not UNION ALL: a planted cycle ends the walk instead of looping.
  SQLite::Statement query = db_.prepare(
      "WITH RECURSIVE below(id) AS (SELECT ? UNION SELECT b.id FROM bookmark b JOIN below ON b.parent = below.id) "
      "SELECT " + std::string(NODE_COLUMNS) + " FROM bookmark WHERE id IN below ORDER BY parent, position, id");
  // The walk starts from the key itself, whether or not it exists. An unknown key therefore yields
  // no rows, and find() below returns null.
  query.bind(1, key);
  std::vector<Node> nodes;
  while (query.executeStep()) nodes.push_back(node_of(query));
  Records records(std::move(nodes), fetch_times(db_));
  Node* top = records.find(key);
  if (top == nullptr) throw UnknownBookmark(no_bookmark(key));
  return records.build(*top);
}

void BookmarkStore::changed() { announce(); }

void BookmarkStore::announce() {
  // The event carries no details; a listener learns that something changed and has to read the
  // bookmarks again.
  if (events_ != nullptr) events_->publish(events::BOOKMARKS_CHANGED, Json::object());
}

Json BookmarkStore::tree() {
  Fetched fetched = fetch_times(db_);
  SQLite::Statement& query =
      db_.cached("SELECT " + std::string(NODE_COLUMNS) + " FROM bookmark ORDER BY parent, position, id");
  std::vector<Node> nodes;
  while (query.executeStep()) nodes.push_back(node_of(query));
  query.reset();
  // NULL sorts first: the roots lead, by position, then id.
  std::vector<std::int64_t> roots;
  for (const Node& node : nodes) {
    if (node.parent) break;
    // Ids are copied because the nodes are moved into Records next.
    roots.push_back(node.id);
  }
  Records records(std::move(nodes), std::move(fetched));
  Json out = Json::array();
  // The ids come from the same rows, so find() cannot return null here. Rows that no root leads
  // down to are not in the answer.
  for (const std::int64_t id : roots) out.push_back(records.build(*records.find(id)));
  return Json{{"roots", std::move(out)}};
}

Json BookmarkStore::add(const Json& parent, const Json& title, const Json& url, const Json& position) {
  // All values are judged before the transaction opens, so a refused request has written nothing.
  const Row target = folder(parent);
  const std::string address = checked_url(url);
  const std::string text = checked_title(title);
  const std::int64_t place = place_of(position, count_in(target.id));

  storage::Transaction transaction(db_);
  // The gap is opened before the insert, or the new row would be moved along with the rest. In a
  // folder with places 0, 1, 2, adding at 1 moves the last two to 2 and 3.
  shift(db_, target.id, place, 1);
  SQLite::Statement insert(db_.db(),
                           "INSERT INTO bookmark (parent, title, url, position, added) VALUES (?, ?, ?, ?, ?)");
  insert.bind(1, target.id);
  insert.bind(2, text);
  insert.bind(3, address);
  insert.bind(4, place);
  insert.bind(5, isotime::format_utc(now_(), true));
  insert.exec();
  // Read straight after the insert, as another insert on this connection would replace the value.
  const std::int64_t id = db_.db().getLastInsertRowid();
  transaction.commit();
  // Announced after the commit, so a listener that reads at once finds the new state.
  changed();
  return record(id);
}

Json BookmarkStore::edit(std::int64_t key, const Json& title, const Json& url) {
  const Row held = existing(key);
  if (held.role) throw FixedRoot("a root is not edited");
  // An address can be given to a link only, so an edit does not turn a folder into a link; a null
  // address leaves a link as it is.
  if (!url.is_null() && !held.url) throw BadBookmark("a folder has no address");
  // Null means unchanged, while an empty text is a real title and does replace the old one.
  const std::string text = title.is_null() ? held.title : checked_title(title);
  const std::optional<std::string> address = url.is_null() ? held.url : checked_url(url);

  SQLite::Statement update(db_.db(), "UPDATE bookmark SET title = ?, url = ? WHERE id = ?");
  update.bind(1, text);
  // A folder's address stays NULL, not empty text, because NULL is what marks it as a folder.
  if (address)
    update.bind(2, *address);
  else
    update.bind(2);
  update.bind(3, key);
  update.exec();
  changed();
  return record(key);
}

Json BookmarkStore::move(std::int64_t key, const Json& position, const Json& parent) {
  const Row held = existing(key);
  if (held.role) throw FixedRoot("a root is not moved");
  // Without a parent given, the row moves within its own folder. This relies on a row without a
  // role having a parent.
  const std::int64_t target = parent.is_null() ? *held.parent : folder(parent).id;

  // Up from the target to its root. Each row has one parent, so a walk
  // longer than the table is a cycle somebody planted: refused, never a hang.
  std::unordered_map<std::int64_t, std::optional<std::int64_t>> parents;
  {
    SQLite::Statement& query = db_.cached("SELECT id, parent FROM bookmark");
    while (query.executeStep())
      parents.emplace(query.getColumn(0).getInt64(), query.getColumn(1).isNull()
                                                         ? std::nullopt
                                                         : std::optional<std::int64_t>(query.getColumn(1).getInt64()));
    query.reset();
  }
  // If folder A holds B, moving A into B walks from B up to A, meets the key and is refused;
  // moving A into A is caught at the first step.
  std::optional<std::int64_t> step = target;
  for (std::size_t walked = 0; step; ++walked) {
    if (*step == key || walked > parents.size()) throw FolderLoop("a folder cannot go into itself");
    const auto up = parents.find(*step);
    // A parent missing from the table ends the walk just as a root does.
    step = up == parents.end() ? std::nullopt : up->second;
  }
  // The moved row does not count among the others when it stays in its folder. With 4 rows there,
  // others is 3, so asking for place 9 gives 3, the last.
  const std::int64_t others = count_in(target) - (target == *held.parent ? 1 : 0);
  // Unlike an added link, a moved one has no place to default to.
  if (position.is_null()) throw BadBookmark("position must be a whole number");
  const std::int64_t place = place_of(position, others);

  storage::Transaction transaction(db_);
  // The old gap is closed before the new one is opened, because place is counted with the row
  // taken out. Moving b to 2 in a0 b1 c2 d3 first gives c1 d2, then d3, then b2: a0 c1 b2 d3.
  // Between the steps two rows can share a place.
  shift(db_, *held.parent, held.position + 1, -1);
  shift(db_, target, place, 1, key);
  SQLite::Statement put(db_.db(), "UPDATE bookmark SET parent = ?, position = ? WHERE id = ?");
  put.bind(1, target);
  put.bind(2, place);
  put.bind(3, key);
  put.exec();
  transaction.commit();
  changed();
  return record(key);
}

Json BookmarkStore::remove(std::int64_t key) {
  const Row held = existing(key);
  if (held.role) throw FixedRoot("a root is not removed");
  // Read before the delete, since the answer shows the record with everything below it as it was.
  Json removed = record(key);

  storage::Transaction transaction(db_);
  SQLite::Statement drop(db_.db(), "DELETE FROM bookmark WHERE id = ?");
  drop.bind(1, key);
  drop.exec();
  // Closes the gap: with places 0, 1, 2, removing 1 moves 2 down to 1.
  shift(db_, *held.parent, held.position + 1, -1);
  transaction.commit();
  changed();
  // The parent and place are those held before the removal and tell where the record stood.
  return Json{{"removed", std::move(removed)}, {"parent", *held.parent}, {"position", held.position}};
}

Icon BookmarkStore::icon(const std::string& site) {
  // Reduced as in keep_icon(), so the address of any page on a site finds that site's picture.
  const std::string key = site_of(site);
  SQLite::Statement query(db_.db(), "SELECT type, data, fetched FROM bookmark_icon WHERE site = ?");
  query.bind(1, key);
  if (!query.executeStep()) throw UnknownBookmark("no icon for " + site);
  // SQLite's pointer to the data lasts only while the statement stays on this row, so the bytes
  // are copied out here, with their length because a picture can contain zero bytes.
  const SQLite::Column data = query.getColumn(1);
  return Icon{query.getColumn(0).getString(),
              std::string(static_cast<const char*>(data.getBlob()), static_cast<std::size_t>(data.getBytes())),
              query.getColumn(2).getString()};
}

KeptIcon BookmarkStore::keep_icon(const Json& site, const std::string& bytes) {
  if (!site.is_string()) throw BadBookmark("an icon's site must be a web address");
  const std::string key = site_of(site.get_ref<const std::string&>());
  if (bytes.size() > MAX_ICON) throw IconTooBig("an icon is at most " + std::to_string(MAX_ICON) + " bytes");
  // The type is read from the bytes themselves, and anything not recognised is refused before the
  // table is touched.
  const std::string type = icon_type(bytes);

  // One picture is kept for each site: a second one replaces the type, data and time of the first
  // together.
  SQLite::Statement keep(db_.db(),
                         "INSERT INTO bookmark_icon (site, type, data, fetched) VALUES (?, ?, ?, ?) "
                         "ON CONFLICT(site) DO UPDATE SET type = excluded.type, data = excluded.data, "
                         "fetched = excluded.fetched");
  keep.bind(1, key);
  keep.bind(2, type);
  keep.bind(3, bytes.data(), static_cast<int>(bytes.size()));
  // Records later give this text as a link's icon, which lets a reader notice that the picture was
  // fetched again.
  keep.bind(4, isotime::format_utc_millis(now_()));
  keep.exec();
  changed();
  // Returns the reduced site, which can differ from the text that was given.
  return KeptIcon{key, type};
}

}  // namespace ks_core::bookmarks
