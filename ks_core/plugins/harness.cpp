#include "ks_core/plugins/harness.hpp"

#include "ks_core/ipc/worker_template.hpp"
#include "ks_sdk/json.hpp"
#include "ks_sdk/messages.hpp"
#include "ks_sdk/protocol.hpp"
#include "ks_sdk/pytext.hpp"

#include <array>
#include <chrono>
#include <cstdio>
#include <memory>
#include <openssl/rand.h>
#include <random>
#include <stdexcept>
#include <utility>

namespace ks_core::plugins {
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// The longest a worker waits for the template to finish warming: about what
// a start from scratch takes on a busy machine. A template slower than that
// is not waited for again.
constexpr std::chrono::milliseconds TEMPLATE_WAIT{500};

class NoEngines : public Leases {
 public:
  Lease lease(const WorkerPlugin&) override { return Lease{{}, [] {}}; }
};


// The frame's class; none for a frame of no known class, which is counted.
std::optional<std::string> class_of(const Json& frame) {
  try {
    return std::string(ks_sdk::messages::class_of(frame));
  } catch (const ks_sdk::messages::UnknownMessageClass&) {
    return std::nullopt;
  }
}

bool truthy(const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean: return value.get<bool>();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return value.get<long long>() != 0;
    case Json::value_t::number_float: return value.get<double>() != 0.0;
    case Json::value_t::string:
    case Json::value_t::array:
    case Json::value_t::object: return !value.empty();
    default: return false;
  }
}

Json member_or(const Json& frame, const char* key, Json fallback) {
  if (frame.contains(key) && !frame[key].is_null()) return frame[key];
  return fallback;
}

// A one-shot answer's "params": absent, null or empty is an empty answer.
Json answer_params(const Json& frame, const std::string& what) {
  if (!frame.contains("params") || frame["params"].is_null()) return Json::object();
  if (!frame["params"].is_object())
    throw std::runtime_error("the worker's answer to " + what + " is not an object");
  return frame["params"];
}

}  // namespace

std::string fresh_probe_address() {
  std::array<unsigned char, 6> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    std::random_device device;
    for (auto& byte : bytes) byte = static_cast<unsigned char>(device());
  }
  std::string token;
  char hex[3];
  for (unsigned char byte : bytes) {
    std::snprintf(hex, sizeof hex, "%02x", byte);
    token += hex;
  }
  return ks_sdk::messages::probe_address(token);
}

Leases& no_engines() {
  static NoEngines instance;
  return instance;
}

bool RunResult::resumable() const {
  if (checkpoints.empty()) return false;
  const Json& last = checkpoints.back();
  return last.is_object() && last.contains("resumable") && truthy(last["resumable"]);
}

std::optional<std::string> RunResult::result() const {
  if (!outcome || !outcome->is_object() || !outcome->contains("result") || (*outcome)["result"].is_null())
    return std::nullopt;
  const Json& value = (*outcome)["result"];
  return value.is_string() ? value.get<std::string>() : value.dump();
}

WorkerHarness::WorkerHarness(WorkerPlugin plugin, HarnessOptions options)
    : plugin_(std::move(plugin)), options_(std::move(options)) {
  address_ = options_.address.empty() ? fresh_probe_address() : options_.address;
}

void WorkerHarness::launch(const asio::any_io_executor& executor) {
  if (session_ || launch_failure_) throw std::logic_error("harness entered twice");
  // Before the lease: a command that cannot be made leaves nothing to release.
  auto command = worker_command();
  if (!command) return;
  // A template about to be ready starts the worker sooner than a start from
  // scratch now would: enter waits for it and launches then.
  if (ipc::WorkerTemplate::instance().warming(command->front())) return;
  launch_now(executor, std::move(*command));
}

std::optional<std::vector<std::string>> WorkerHarness::worker_command() {
  try {
    return ipc::python_worker_command(plugin_.entry_path, options_.program);
  } catch (...) {
    launch_failure_ = std::current_exception();
    return std::nullopt;
  }
}

void WorkerHarness::launch_now(const asio::any_io_executor& executor, std::vector<std::string> command) {
  Leases& engines = options_.engines != nullptr ? *options_.engines : no_engines();
  Lease lease = engines.lease(plugin_);
  // The release runs once, whatever the session's end.
  auto released = std::make_shared<bool>(false);
  auto release = [released, done = std::move(lease.release)] {
    if (*released) return;
    *released = true;
    if (done) done();
  };
  ipc::SessionOptions session;
  session.address = address_;
  session.env_extra = std::move(lease.env);
  session.log_sink = options_.log_sink;
  session.handshake_timeout = options_.handshake_timeout;
  session.on_close = release;
  session.grace = options_.grace;
  try {
    session_ = ipc::WorkerSession::spawn(executor, std::move(command), std::move(session));
  } catch (...) {
    // Raised where the session is entered, as an open that failed would be.
    launch_failure_ = std::current_exception();
  }
}

asio::awaitable<void> WorkerHarness::enter() {
  if (greeted_) throw std::logic_error("harness entered twice");
  if (!session_ && !launch_failure_) {
    co_await ipc::WorkerTemplate::instance().until_warm(TEMPLATE_WAIT);
    if (auto command = worker_command()) launch_now(co_await asio::this_coro::executor, std::move(*command));
  }
  if (launch_failure_) std::rethrow_exception(std::exchange(launch_failure_, nullptr));
  std::exception_ptr failure;
  try {
    co_await session_->greet();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    session_.reset();
    std::rethrow_exception(failure);
  }
  greeted_ = true;
}

asio::awaitable<void> WorkerHarness::abandon() {
  launch_failure_ = nullptr;
  if (!session_ || greeted_) co_return;
  auto session = std::move(session_);
  co_await session->abandon();
}

asio::awaitable<std::optional<int>> WorkerHarness::leave() {
  if (!session_) co_return std::nullopt;
  const int status = co_await session_->close();
  session_.reset();
  greeted_ = false;
  co_return status;
}

ipc::WorkerSession& WorkerHarness::session() {
  if (!session_ || !greeted_) throw std::logic_error("harness used outside its context manager");
  return *session_;
}

Json start_fields(const StartArgs& args, const std::string& plugin_id) {
  Json fields = Json::object();
  fields["run_id"] = args.run_id;
  fields["project_dir"] = args.project_dir.string();
  fields["state_dir"] = (args.project_dir / "plugins" / plugin_id).string();
  fields["destination_root"] = args.destination_root.string();
  if (!args.core_folders.empty()) {
    Json folders = Json::array();
    for (const auto& folder : args.core_folders) folders.push_back(folder.string());
    fields["core_folders"] = std::move(folders);
  }
  fields["sources"] = args.sources;
  fields["settings"] = args.settings && args.settings->is_object() ? *args.settings : Json::object();
  if (args.section_settings) fields["section_settings"] = *args.section_settings;
  if (args.transfer) fields["transfer"] = *args.transfer;
  if (args.hosts) fields["hosts"] = *args.hosts;
  fields["resume"] = args.resume;
  fields["locale"] = args.locale;
  if (args.home_dir) fields["home_dir"] = args.home_dir->string();
  if (args.catalog_dir) fields["catalog_dir"] = args.catalog_dir->string();
  return fields;
}

std::size_t start_frame_share(const Json& settings, const Json& sections, const std::vector<std::string>& sources) {
  std::size_t share = ks_sdk::write_json_python(settings, false).size() +
                      ks_sdk::write_json_python(sections, false).size();
  for (const auto& source : sources) share += ks_sdk::write_json_python(Json(source), false).size() + 2;
  return share;
}

std::optional<std::string> start_frame_refusal(std::size_t share) {
  const std::size_t room = ks_sdk::MAX_MESSAGE_SIZE - START_FRAME_REST;
  if (share <= room) return std::nullopt;
  return "the project's settings, answers and addresses take " + std::to_string(share) +
         " bytes, more than a run can be handed (at most " + std::to_string(room) +
         "): no run of it could start; leave some out";
}

void WorkerHarness::start(const StartArgs& args) { session().send_control("start", start_fields(args, plugin_.id)); }

void WorkerHarness::stop() { session().send_control("stop"); }

asio::awaitable<RunResult> WorkerHarness::collect(std::function<void(const Json&)> on_record) {
  auto& s = session();
  RunResult result;
  for (;;) {
    std::optional<Json> frame = co_await s.receive(options_.silence_timeout);
    if (!frame) break;
    co_await dispatch(*frame, result, on_record);
  }
  co_return result;
}

asio::awaitable<void> WorkerHarness::dispatch(const Json& frame, RunResult& result,
                                              const std::function<void(const Json&)>& on_record) {
  const auto kind = class_of(frame);
  if (!kind) {
    ++result.unknown;
    co_return;
  }
  if (*kind == "state") {
    const Json records = member_or(frame, "records", Json::array());
    if (!records.is_array()) {
      ++result.unknown;
      co_return;
    }
    for (const Json& one : records) {
      record(one, result);
      if (on_record) on_record(one);
    }
  } else if (*kind == "progress") {
    result.boards.push_back(member_or(frame, "rows", Json::array()));
  } else if (*kind == "log") {
    Json entry = Json::object();
    entry["key"] = member_or(frame, "key", nullptr);
    entry["params"] = member_or(frame, "params", Json::object());
    entry["category"] = member_or(frame, "category", nullptr);
    result.journal.push_back(std::move(entry));
  } else if (*kind == "rpc") {
    co_await answer(frame, result);
  } else {
    ++result.unknown;
  }
}

void WorkerHarness::record(const Json& one, RunResult& result) {
  const std::string kind = one.is_object() && one.contains("kind") && one["kind"].is_string()
                               ? one["kind"].get<std::string>()
                               : std::string();
  if (kind == "item") result.items.push_back(one);
  else if (kind == "group") result.groups.push_back(one);
  else if (kind == "checkpoint") result.checkpoints.push_back(one);
  else if (kind == "outcome") result.outcome = one;
  else if (kind == "resolution") result.resolutions.push_back(one);
  else ++result.unknown;
}

asio::awaitable<void> WorkerHarness::answer(const Json& frame, RunResult& result) {
  auto& s = session();
  // A call without an id is answered under null: there is nothing to match.
  const Json request_id = frame.contains("request_id") ? frame["request_id"] : Json(nullptr);
  const std::string method = frame.contains("method") && frame["method"].is_string()
                                 ? frame["method"].get<std::string>()
                                 : (frame.contains("method") ? frame["method"].dump() : std::string());
  Json params = member_or(frame, "params", Json::object());
  result.rpc_calls.emplace_back(method, params);

  Json reply = Json::object();
  reply["request_id"] = request_id;
  std::optional<std::string> error;
  if (!options_.rpc) {
    error = "not supported by this harness";
  } else if (!params.is_object()) {
    error = "params of " + method + " must be an object";
  } else {
    try {
      Json outcome = co_await options_.rpc(method, params);
      reply["result"] = std::move(outcome);
      s.send_control("rpc_result", reply);
      co_return;
    } catch (const std::exception& failure) {
      error = failure.what();
    }
  }
  Json refusal = Json::object();
  refusal["request_id"] = request_id;
  refusal["error"] = *error;
  s.send_control("rpc_result", refusal);
}

asio::awaitable<void> WorkerHarness::answer_call(Json frame) {
  RunResult throwaway;
  co_await answer(frame, throwaway);
}

asio::awaitable<Json> WorkerHarness::ask(const std::string& action, Json fields, const Json& request_id,
                                         const std::string& what) {
  auto& s = session();
  if (options_.home_dir) fields["home_dir"] = options_.home_dir->string();
  if (options_.catalog_dir) fields["catalog_dir"] = options_.catalog_dir->string();
  s.send_control(action, fields);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                                 std::chrono::duration<double>(options_.question_deadline));
  for (;;) {
    const double remaining =
        std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
    const bool deadline_bound = remaining < options_.silence_timeout;
    const double bound = std::max(0.0, deadline_bound ? remaining : options_.silence_timeout);
    std::optional<Json> frame;
    try {
      frame = co_await s.receive(bound);
    } catch (const ipc::WorkerSilent&) {
      if (!deadline_bound) throw;
      // The worker kept talking without answering; it has been ended.
      throw QuestionTimeout("worker pid=" + std::to_string(s.pid()) + " gave no answer to " + what + " within " +
                            ks_sdk::pytext::repr(options_.question_deadline) + "s and was killed");
    }
    if (!frame) throw std::runtime_error("worker exited without answering " + what);
    const auto kind = class_of(*frame);
    if (!kind) {
      ++stray_;
      continue;
    }
    if (*kind != "rpc") continue;
    if (frame->contains("request_id") && (*frame)["request_id"] == request_id) co_return answer_params(*frame, what);
    RunResult throwaway;
    co_await answer(*frame, throwaway);
  }
}

asio::awaitable<Json> WorkerHarness::probe(std::vector<std::string> urls, std::string request_id) {
  session();
  Json fields = Json::object();
  fields["request_id"] = request_id;
  fields["urls"] = urls;
  Json params = co_await ask("probe", std::move(fields), Json(request_id), "the probe");
  if (!params.contains("verdicts") || params["verdicts"].is_null()) co_return Json::array();
  if (!params["verdicts"].is_array()) throw std::runtime_error("the worker's verdicts are not a list");
  co_return params["verdicts"];
}

asio::awaitable<Json> WorkerHarness::ask_about(std::string url, Json answers, bool wizard,
                                               std::string request_id) {
  session();
  Json copied = Json::object();
  if (!answers.is_null()) {
    if (!answers.is_object()) throw std::invalid_argument("answers must map section names to answers");
    for (const auto& [section, values] : answers.items()) {
      if (!values.is_object()) throw std::invalid_argument("the answers of section " + section + " are not a mapping");
      copied[section] = values;
    }
  }
  Json fields = Json::object();
  fields["request_id"] = request_id;
  fields["url"] = url;
  fields["answers"] = std::move(copied);
  fields["wizard"] = wizard;
  co_return co_await ask("ask_about", std::move(fields), Json(request_id), "ask_about");
}

asio::awaitable<Json> WorkerHarness::searches(std::string request_id) {
  session();
  Json fields = Json::object();
  fields["request_id"] = request_id;
  co_return co_await ask("searches", std::move(fields), Json(request_id), "searches");
}

}  // namespace ks_core::plugins
