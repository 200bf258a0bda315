/*
 * Builds the shipped settings sections once and swaps them into a manifest's entries. expanded()
 * hands each string "use" value to shipped_section(), which strips the prefix and looks the rest
 * up in the table that SHIPPED() builds on its first call and keeps from then on.
 */
#include "ks_sdk/sections.hpp"

#include <string>

#include "ks_sdk/pytext.hpp"

namespace ks_sdk::sections {
namespace {

Json build_shipped() {
  Json on_existing = {
      {"id", "on_existing"},
      {"type", "choice"},
      {"default", RECOGNISE},
      {"label", "settings.on_existing.label"},
      {"help", "settings.on_existing.help"},
      {"options",
       Json::array({
           {{"value", RECOGNISE}, {"label", "on_existing.recognise"}},
           {{"value", REFRESH}, {"label", "on_existing.refresh"}},
           {{"value", KEEP_BOTH}, {"label", "on_existing.both"}},
       })},
  };
  Json transfer = {
      {"id", "transfer"},
      {"label", "section.transfer.label"},
      {"help", "section.transfer.help"},
      {"fields", Json::array({std::move(on_existing)})},
  };
  Json shipped = Json::object();
  shipped["transfer"] = std::move(transfer);
  return shipped;
}

}  // namespace

const Json& SHIPPED() {
  static const Json shipped = build_shipped();
  return shipped;
}

// The prefix is required: a bare "transfer" throws just as an unknown name does. The result refers
// into the table itself, so it stays valid after the call.
const Json& shipped_section(std::string_view wanted) {
  if (wanted.starts_with(PREFIX)) {
    const Json& shipped = SHIPPED();
    const auto found = shipped.find(wanted.substr(PREFIX.size()));
    if (found != shipped.end()) return *found;
  }
  throw UnknownSection("no section " + pytext::repr(wanted) + " is shipped with this SDK");
}

Json expanded(const Json& entries) {
  if (!entries.is_array()) return entries;
  Json out = Json::array();
  for (const Json& entry : entries) {
    const Json* wanted = nullptr;
    if (entry.is_object())
      if (const auto found = entry.find(USE); found != entry.end()) wanted = &*found;
    if (wanted == nullptr || !wanted->is_string()) {
      out.push_back(entry);
      continue;
    }
    // The section takes the place of the whole entry, so keys beside "use" are dropped. An unknown
    // name throws out of the loop and no partial list comes back.
    out.push_back(shipped_section(wanted->get_ref<const std::string&>()));
  }
  return out;
}

}  // namespace ks_sdk::sections
