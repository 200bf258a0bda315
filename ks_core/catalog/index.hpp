#pragma once
// The signed catalogue index: the one gate every envelope passes (from the
// catalogue service, the build's snapshot or the catalogue folder), and the
// entries and index it yields. The signature is checked over the payload's
// bytes as they arrived, before any of them is parsed; both layers are read
// as strict JSON, so nothing two readers could read two ways is read at all.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ks_core/signature.hpp"
#include "ks_sdk/json.hpp"

namespace ks_core::catalog {

using ks_sdk::Json;

// The index is not taken; the message says why, for the core's log.
class IndexRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr std::size_t MAX_ENVELOPE = 1048576;
inline constexpr std::int64_t FORMAT = 1;
// The core's own file in an entry's folder; no entry may list it.
inline constexpr std::string_view RESERVED = "entry.json";

// An entry's number as the index writes it: digits without a leading zero.
bool is_entry_number(std::string_view text);

// One recipe in the catalogue, as the index describes it.
struct Entry {
  std::string plugin;
  std::string entry;
  std::int64_t version = 0;
  std::string level;
  std::optional<std::string> author;
  std::string requires_;
  std::string id;
  // Name to lower-case hexadecimal SHA-256, in the index's order.
  std::vector<std::pair<std::string, std::string>> files;
  // The entry object as listed, every member in its order.
  Json raw;

  std::pair<std::string, std::string> key() const { return {plugin, entry}; }
  // The entry for the plugin's doors.json: everything but "files".
  Json door() const;
  bool operator==(const Entry&) const = default;
};

struct Index {
  std::int64_t number = 0;
  std::string published;
  std::vector<Entry> entries;

  const Entry* find(std::string_view plugin, std::string_view entry) const;
  std::vector<const Entry*> of(std::string_view plugin) const;
  std::set<std::string> plugins() const;
  bool operator==(const Index&) const = default;
};

// The index an envelope holds, once a key of `keys` verified it;
// IndexRefused with the first rule broken.
Index open_index(std::string_view envelope, const std::vector<signature::RsaPublicKey>& keys);

}  // namespace ks_core::catalog
