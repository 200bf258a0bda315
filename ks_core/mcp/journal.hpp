#pragma once
// What a development core writes down about its work with AI agents: one JSON
// line per tool call in one file per UTC day, and what an agent says got in
// its way (report_issue) in issues.jsonl beside them. Only a core run from its
// build tree keeps it: an installed one never writes an agent's arguments to
// a person's disk. The lines hold agents' arguments, so the folder is the
// owner's alone (0700, files 0600) and no link is followed into it.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ks_core/isotime.hpp"
#include "ks_core/mcp/registry.hpp"
#include "ks_sdk/json.hpp"
#include "ks_sdk/tools.hpp"

namespace ks_core::mcp {

inline constexpr std::string_view JOURNAL_DIR = "agent-journal";
inline constexpr std::string_view ISSUES_FILE = "issues.jsonl";
const std::vector<std::string>& ISSUE_KINDS();
const ks_sdk::tools::ToolDeclaration& REPORT_ISSUE();

class DevJournal : public std::enable_shared_from_this<DevJournal> {
 public:
  using Now = std::function<isotime::UtcTime()>;

  // Touches no file; the folder is made by the first line. Make it with
  // std::make_shared: its tool holds on to it.
  explicit DevJournal(std::filesystem::path folder, Now now = {});

  const std::filesystem::path& folder() const { return folder_; }

  // One line in the day file of the clock's date: "at" first, then the
  // entry's members (its own "at" taking the first place). A disk that
  // refuses is logged, never raised.
  void record(ks_sdk::Json entry);
  // One line {"at", "kind", "text"} in issues.jsonl.
  void issue(const std::string& kind, const std::string& text);
  // report_issue, answered by this journal.
  CoreTool tool();

 private:
  void append(const std::string& name, const ks_sdk::Json& entry);

  std::filesystem::path folder_;
  Now now_;
};

// Whether this process keeps a journal: only a core run from its build tree.
bool keeps_journal();

}  // namespace ks_core::mcp
