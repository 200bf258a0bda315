#pragma once
// A whole list of files in one call. The pump announces each file, moves
// them all through one set of gates and one transfer loop on its own
// `ks-transfer` thread (one event loop, one HTTP client), reports their bytes
// while they move, ends every file that will not arrive with a resolution,
// keeps a resume file across runs and stops cleanly: on a stop it cancels
// what moves, leaves partial files and their resume entries for the next
// run, and sends no "cancelled" word.

#include "ks_sdk/body.hpp"
#include "ks_sdk/context.hpp"
#include "ks_sdk/json.hpp"
#include "ks_sdk/records.hpp"
#include "ks_sdk/refusals.hpp"
#include "ks_sdk/transfer/attempt.hpp"
#include "ks_sdk/transfer/browser_wire.hpp"
#include "ks_sdk/transfer/gates.hpp"
#include "ks_sdk/net.hpp"
#include "ks_sdk/transfer/settings.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ks_sdk::transfer {

inline constexpr const char* RESUME_FILE = "transfers.json";
// The member of a resume entry that describes the partial file its item
// left (FileMark), by which the next run knows that file again.
inline constexpr const char* PART_MARK = "file";
inline constexpr const char* ON_EXISTING = "on_existing";
inline constexpr std::string_view RECOGNISE = "recognise";
inline constexpr std::string_view REFRESH = "refresh";
inline constexpr std::string_view KEEP_BOTH = "both";
// How long a stop waits for the moving files to let go, below the core's
// five seconds before it ends the worker.
inline constexpr double STOP_GRACE = 3.0;
inline constexpr std::size_t SKIP_PAGE = 1000;
inline constexpr const char* PUMP_LOGGER = "ks_sdk.transfer.pump";

// One file to fetch: its announcement (a pathless item's wire form, with
// its name and flattened transport), further addresses tried in order when
// the first gives up, and what the plugin's hooks get back with it. Copies
// share one body that never changes: a list of many files is held once,
// however often it is handed on, and its announcements are built when sent.
class Wanted {
 public:
  // The item must have no path; its relative path, when none, becomes the
  // name its address implies ("file" when that is empty). Throws
  // RecordError for what the item refuses, std::invalid_argument for a path.
  static Wanted of(const Item& item, std::vector<std::string> also = {}, Json known = Json::object());
  std::string_view key() const;
  std::string_view url() const;
  std::string_view relative_path() const;
  // The flattened transport; null when there is none.
  const Json& transport() const;
  const std::vector<std::string>& also() const;
  // An object; empty when the plugin gave none.
  const Json& known() const;
  // The announcement, member for member as the item's record has it.
  Json record() const;
  // The same record's wire form, and with "path" last when `path` is
  // given, for a file that brings nothing beyond its names (most do);
  // nothing for any other, whose record is made as a value.
  std::optional<std::string> record_text(const std::string* path = nullptr) const;

 private:
  struct Body;
  std::shared_ptr<const Body> body_;
};

struct PumpSummary {
  int landed = 0;
  int recognised = 0;
  int failed = 0;
  int filtered = 0;
  int skipped = 0;
  bool stopped = false;
};

// What the pump reads of its run: where things go (and the core's own
// folders, where nothing goes though the destination holds them), the run's
// flat settings ("on_existing"), the transfer numbers and host rules of the
// start command, and whether the run continues an earlier one.
struct PumpRun {
  std::filesystem::path state_dir;
  std::filesystem::path destination_root;
  std::vector<std::filesystem::path> core_folders;
  Json settings = Json::object();
  Json transfer_settings = Json::object();
  Json host_rules = Json::array();
  bool resume = false;
};

// The last look at a file that landed whole (never at a recognised one). The
// file waits for the answer; the others go on meanwhile.
using OnBody = std::function<boost::asio::awaitable<BodyVerdict>(const BodyView&)>;

// The plugin's hooks.
struct PumpHooks {
  OnHeaders on_headers = always_download;
  OnRefusal on_refusal;
  OnBody on_body;
  // The run's browser (a plugin's Browsing.started); none: the shell's at
  // KS_BROWSER_SOCKET, when it is set.
  BrowserSource browser;
};

// The download numbers of a start command's "transfer" object, each
// missing or unreadable one at its default.
DownloadSettings settings_from_start(const Json& transfer);
int overall_from_start(const Json& transfer);
// The start command's flat "transfer" object the two readers above read:
// the retry numbers sit directly in it and the ceiling on a server-named
// delay is not sent.
Json transfer_for_start(const DownloadSettings& settings, int overall);

class Pump {
 public:
  Pump(std::shared_ptr<RunContext> ctx, PumpRun run, PumpHooks hooks = {});
  ~Pump();
  Pump(const Pump&) = delete;
  Pump& operator=(const Pump&) = delete;

  // The files of one fetch a stretch at a time, as the plugin makes them,
  // the last stretch marked as such. Called on the fetching thread while
  // the files handed before move.
  struct Stretch {
    std::vector<Wanted> files;
    bool last = false;
  };
  using FileSource = std::function<Stretch()>;

  // Blocking; the calling thread only waits (and watches for a stop).
  PumpSummary fetch(std::vector<Wanted> files);
  // The same for files that come a stretch at a time. What the source
  // throws ends the list: the files handed before go their way, and then
  // the fault reaches the caller.
  PumpSummary fetch(const FileSource& next);
  // Ends the transfer thread; later fetches start it again.
  void close();

  TransferGates& gates();
  // The pump's loop, gates and client, lent to the page reader; starts the
  // transfer thread when needed.
  std::shared_ptr<net::Pacing> pacing();

  // The pump's insides, shared with its thread.
  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace ks_sdk::transfer
