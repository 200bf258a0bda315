#pragma once
// One transfer attempt: one GET for one file, turned into a file in the
// destination folder. The request asks for the rest of a partial file only
// when it can say which file it wants the rest of (Range with If-Range); the
// plugin decides on the headers before a byte is written; the name is settled
// and its partial file created without suspending, which is the reservation
// of the name among the attempts of one event loop; the body is appended to
// the partial file, checked for length and moved into place without
// replacing a file that appeared at the name meanwhile.
//
// It never retries and follows no redirect: it returns one outcome or raises
// one TransientError or PermanentError for the transfer loop above it.

#include "ks_sdk/headers.hpp"
#include "ks_sdk/json.hpp"
#include "ks_sdk/transfer/client.hpp"
#include "ks_sdk/transfer/settings.hpp"
#include "ks_sdk/transfer/wire.hpp"
#include "ks_sdk/work.hpp"

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace ks_sdk::transfer {

// The plugin's decision on the headers, awaited by the attempt.
using OnHeaders = std::function<boost::asio::awaitable<HeadersVerdict>(const HeadersView&)>;

// The default decision: fetch, under the order's own name.
boost::asio::awaitable<HeadersVerdict> always_download(const HeadersView& view);

// A plain (non-suspending) decision as an OnHeaders.
OnHeaders plain_on_headers(std::function<HeadersVerdict(const HeadersView&)> decide);

// What to do about a file already standing at the name about to be written.
enum class Standing { TAKE, REPLACE, BESIDE };
std::string_view standing_text(Standing standing);
// Throws std::invalid_argument for a text that is none of "take", "replace",
// "beside".
Standing standing_from_text(std::string_view text);

// What the server says about the file it offers, for comparing with the disk.
struct Seen {
  // The declared length, only when it will be the exact length on disk.
  std::optional<std::int64_t> size;
  // "last-modified" in seconds since the epoch.
  std::optional<double> modified;
  bool operator==(const Seen&) const = default;
};

using WhatAbout = std::function<boost::asio::awaitable<Standing>(const std::string& key,
                                                                 const std::filesystem::path& target,
                                                                 const Seen& seen)>;

// Two instants no further apart than this are the same moment.
inline constexpr double SAME_MOMENT = 2.0;

// The default answer: leave a file nobody vouches for alone; fetch beside it.
boost::asio::awaitable<Standing> leave_it_alone(const std::string& key, const std::filesystem::path& target,
                                                const Seen& seen);

// A plain (non-suspending) answerer as a WhatAbout.
WhatAbout plain_what_about(
    std::function<Standing(const std::string&, const std::filesystem::path&, const Seen&)> answer);

inline constexpr const char* WEAK_ETAG_PREFIX = "W/";

class FileDesk;

// One attempt. `settings` none means the defaults; `observer` null means
// nobody watches. Returns Completed, Filtered or Redirected, or raises a
// TransientError or PermanentError; no other exception leaves it (an
// asynchronous cancellation of the coroutine excepted). With a `desk` (whose
// root is the request's), the blocking file-system steps run on its threads
// and the name is settled among the files of its run.
boost::asio::awaitable<AttemptOutcome> attempt_transfer(Wire& wire, WorkOrder request,
                                                        std::optional<DownloadSettings> settings = std::nullopt,
                                                        OnHeaders on_headers = always_download,
                                                        TransferObserver* observer = nullptr,
                                                        WhatAbout what_about = leave_it_alone,
                                                        FileDesk* desk = nullptr);

// The same attempt on what the caller holds: nothing is copied, so every
// argument must outlive the awaited coroutine.
boost::asio::awaitable<AttemptOutcome> attempt_order(Wire& wire, const WorkOrder& request,
                                                     const DownloadSettings& settings, const OnHeaders& on_headers,
                                                     TransferObserver* observer, const WhatAbout& what_about,
                                                     FileDesk* desk);

// Blocking: one attempt on a private event loop run on the calling thread,
// through the client `make_wire` builds for that loop. Returns or raises as
// attempt_transfer does.
AttemptOutcome attempt_transfer_blocking(const WireFactory& make_wire, WorkOrder request,
                                         std::optional<DownloadSettings> settings = std::nullopt,
                                         OnHeaders on_headers = always_download, TransferObserver* observer = nullptr,
                                         WhatAbout what_about = leave_it_alone);

// Request headers that carry credentials: a redirect to another origin must
// not take them along (a `Redirected` with drop_cookies drops all of them).
bool is_credential_header(std::string_view lower_name);
// The transport payload without its credential headers.
Json without_credentials(const Json& transport);

// ---------------------------------------------------------------------------
// The steps of an attempt, offered for their own tests.
namespace attempt_steps {

// What an answer's headers mean for the file on disk.
struct BodyPlan {
  std::optional<std::int64_t> total;
  std::int64_t append_from = 0;
  std::optional<std::string> validator;
  bool resume_impossible = false;
  bool length_checkable = false;

  // {"validator": ..., "impossible": ...}, made afresh on every call.
  Json resume_state() const;
  bool operator==(const BodyPlan&) const = default;
};

std::filesystem::path checked(const std::filesystem::path& root, const std::string& relative_path);
std::optional<std::filesystem::path> recorded_part(const WorkOrder& request);
std::optional<std::string> resume_validator(const std::optional<Json>& resume);
bool resume_barred(const std::optional<Json>& resume);
std::int64_t resume_offset(const WorkOrder& request, const std::optional<std::filesystem::path>& part);
RequestHeaders request_headers(const WorkOrder& request, std::int64_t resume_from);

bool is_redirect(int status);
// Throws PermanentError "download.redirect_without_location" or, for a target
// that cannot be read or is neither http nor https, "download.bad_url".
Redirected redirect(const WorkOrder& request, const std::string& answer_url, int status,
                    const HeaderMap& headers);
std::string host_of(const std::string& url);
void raise_for_status(int status, const std::string& url, const HeaderMap& headers);

std::optional<std::string> validator_of(const HeaderMap& headers);
bool is_encoded(const HeaderMap& headers);
std::optional<std::int64_t> content_length(const HeaderMap& headers);
std::pair<std::int64_t, std::optional<std::int64_t>> parse_content_range(const std::optional<std::string>& value);
BodyPlan read_plan(int status, const HeaderMap& headers, const std::string& url, const WorkOrder& request,
                   std::int64_t resume_from);
void verify_length(const std::string& key, const BodyPlan& plan, std::int64_t written);

std::optional<double> http_date(const std::optional<std::string>& text);

}  // namespace attempt_steps

}  // namespace ks_sdk::transfer
