/*
 * Turns verdicts into their wire texts and back through one shared table, and a Probe into the
 * JSON object that carries it.
 */
#include "ks_sdk/probe.hpp"

#include "ks_sdk/pytext.hpp"
#include "ks_sdk/records.hpp"

namespace ks_sdk {

// The enum value is the index into the table, so both must keep the same order: `not_mine` is 1
// and finds the second pair.
std::string_view to_text(Verdict verdict) { return VERDICT_MEMBERS[static_cast<std::size_t>(verdict)].second; }

Verdict verdict_from_text(std::string_view text) {
  std::string expected = "[";
  for (std::size_t i = 0; i < VERDICT_MEMBERS.size(); ++i) {
    if (VERDICT_MEMBERS[i].second == text) return static_cast<Verdict>(i);
    // The list for the error message grows during the search and is thrown away on a match.
    if (i) expected += ", ";
    expected += pytext::repr(VERDICT_MEMBERS[i].second);
  }
  throw RecordError("unknown probe verdict " + pytext::repr(text) + "; expected one of " + expected + "]");
}

Json Probe::to_dict() const {
  Json out = Json::object();
  out["url"] = url;
  out["verdict"] = to_text(verdict);
  // Presence decides, not the value: a count of 0 or an empty name is still written.
  if (suggested_name) out["suggested_name"] = *suggested_name;
  if (item_count) out["item_count"] = *item_count;
  if (content_type) out["content_type"] = *content_type;
  if (size) out["size"] = *size;
  if (error_key) out["error_key"] = *error_key;
  if (params) out["params"] = *params;
  if (preview_url) out["preview_url"] = *preview_url;
  if (available_values) out["available_values"] = *available_values;
  if (weight) out["weight"] = *weight;
  if (catalog) out["catalog"] = *catalog;
  return out;
}

}  // namespace ks_sdk
