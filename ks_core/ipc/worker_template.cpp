#include "ks_core/ipc/worker_template.hpp"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "ks_core/frozen.hpp"
#include "ks_core/logs.hpp"
#include "ks_sdk/protocol.hpp"
#include "ks_sdk/transfer/desk.hpp"
#include "ks_sdk/transfer/multi.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace ks_core::ipc {
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view MAGIC = "KSW1";
// Larger than any environment a worker gets; a request beyond it goes from scratch.
constexpr std::size_t MAX_REQUEST = 1 << 20;
constexpr int MAX_FDS = 4;
// The first message of a template that is ready to copy itself.
constexpr std::int32_t READY = 1;
// How long the core waits for a copy's pid: a fork, nothing more. The wait
// holds the caller (the event loop), so a template that takes longer is
// given up.
constexpr int REPLY_TIMEOUT_MS = 2000;

// What a worker imports in nearly every run: the SDK's run and transfer
// modules and what the plugins beside them import at their top, and what a
// run's start imports where it first needs it (pathlib alone is about 2 ms
// of each run's start; collections.abc, where the bindings look up Mapping
// for a value that is not a dict, costs a search of the library's folders).
constexpr std::array<const char*, 12> WARM_MODULES = {
    "ks_sdk", "ks_sdk.plugin", "ks_sdk.net", "ks_sdk.transport", "ks_sdk.transfer.pump", "ks_sdk.records",
    "ks_sdk.board", "re", "urllib.parse", "json", "pathlib", "collections.abc"};

// One copy asked of the template. Descriptors travel beside it: the worker's
// frame read end, its frame write end, then its standard output and error
// when `capture_output`.
struct TemplateRequest {
  std::vector<std::string> command;      // the executable, --run-worker, the script, its arguments
  std::vector<std::string> environment;  // NAME=value, the worker's whole environment but its pipe names
  bool capture_output = true;
  pid_t parent = 0;  // the core: a copy whose parent is another process by then leaves at once
};

// Where a copy's descriptors stand once it is set up, named in its
// environment as a worker started from scratch finds them.
constexpr int TEMPLATE_FRAME_READ_FD = 3;
constexpr int TEMPLATE_FRAME_WRITE_FD = 4;

void put_u32(std::string& out, std::uint32_t value) { out.append(reinterpret_cast<const char*>(&value), 4); }

bool take_u32(std::string_view& in, std::uint32_t& value) {
  if (in.size() < 4) return false;
  std::memcpy(&value, in.data(), 4);
  in.remove_prefix(4);
  return true;
}

bool take_texts(std::string_view& in, std::uint32_t count, std::vector<std::string>& out) {
  for (std::uint32_t i = 0; i < count; ++i) {
    const auto end = in.find('\0');
    if (end == std::string_view::npos) return false;
    out.emplace_back(in.substr(0, end));
    in.remove_prefix(end + 1);
  }
  return true;
}

// Sends `bytes` with `fds` beside them; false on any failure, whose errno
// is left in `error` when given.
bool send_with_fds(int socket, std::string_view bytes, const std::vector<int>& fds, int* error = nullptr) {
  iovec part{const_cast<char*>(bytes.data()), bytes.size()};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * MAX_FDS)] = {};
  if (!fds.empty()) {
    message.msg_control = control;
    message.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    std::memcpy(CMSG_DATA(header), fds.data(), sizeof(int) * fds.size());
  }
  ssize_t sent;
  do {
    sent = ::sendmsg(socket, &message, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (error != nullptr) *error = sent < 0 ? errno : 0;
  return sent == static_cast<ssize_t>(bytes.size());
}

// Waits at most `timeout_ms` (-1: no limit) for one message of at most
// `most` bytes; its bytes and the descriptors that came with it (owned).
// Nothing on end of stream, time-out, failure or a longer message.
std::optional<std::string> receive(int socket, int timeout_ms, std::size_t most,
                                   std::vector<ks_sdk::UniqueFd>* fds = nullptr) {
  if (timeout_ms >= 0) {
    pollfd entry{socket, POLLIN, 0};
    int ready;
    do {
      ready = ::poll(&entry, 1, timeout_ms);
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) return std::nullopt;
  }
  // The buffer is as long as the message, learnt first: the template's
  // pages are shared with the copy it made last, and filling a buffer of
  // `most` bytes would copy every one of its pages anew for each request.
  // A longer message is still taken whole off the socket, and refused.
  ssize_t length;
  do {
    length = ::recv(socket, nullptr, 0, MSG_PEEK | MSG_TRUNC);
  } while (length < 0 && errno == EINTR);
  if (length <= 0) return std::nullopt;
  std::string bytes(std::min(static_cast<std::size_t>(length), most), '\0');
  iovec part{bytes.data(), bytes.size()};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * MAX_FDS)] = {};
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t got;
  do {
    got = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
  } while (got < 0 && errno == EINTR);
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
    const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof fd);
      ks_sdk::UniqueFd owned(fd);
      if (fds != nullptr) fds->push_back(std::move(owned));
    }
  }
  if (got <= 0 || (message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0) return std::nullopt;
  bytes.resize(static_cast<std::size_t>(got));
  return bytes;
}

bool send_int(int socket, std::int32_t value) {
  return send_with_fds(socket, std::string_view(reinterpret_cast<const char*>(&value), sizeof value), {});
}

std::optional<std::int32_t> as_int(const std::optional<std::string>& bytes) {
  if (!bytes || bytes->size() != sizeof(std::int32_t)) return std::nullopt;
  std::int32_t value;
  std::memcpy(&value, bytes->data(), sizeof value);
  return value;
}

std::string encode_request(const TemplateRequest& request) {
  std::string out(MAGIC);
  out.push_back(request.capture_output ? '\1' : '\0');
  put_u32(out, static_cast<std::uint32_t>(request.parent));
  put_u32(out, static_cast<std::uint32_t>(request.command.size()));
  put_u32(out, static_cast<std::uint32_t>(request.environment.size()));
  for (const auto* texts : {&request.command, &request.environment})
    for (const auto& text : *texts) out.append(text).push_back('\0');
  return out;
}

// Nothing for bytes that are not one whole request.
std::optional<TemplateRequest> decode_request(std::string_view bytes) {
  if (bytes.substr(0, MAGIC.size()) != MAGIC || bytes.size() < MAGIC.size() + 1) return std::nullopt;
  bytes.remove_prefix(MAGIC.size());
  TemplateRequest request;
  request.capture_output = bytes.front() != '\0';
  bytes.remove_prefix(1);
  std::uint32_t parent = 0, argc = 0, envc = 0;
  if (!take_u32(bytes, parent) || !take_u32(bytes, argc) || !take_u32(bytes, envc)) return std::nullopt;
  request.parent = static_cast<pid_t>(parent);
  if (argc < 3 || !take_texts(bytes, argc, request.command) || !take_texts(bytes, envc, request.environment) ||
      !bytes.empty())
    return std::nullopt;
  return request;
}

// ---- the template's side ----------------------------------------------------

// A copy is only sound from a process with one thread: another thread's
// locks would stay taken in the copy for good.
bool single_threaded() {
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return false;
  int count = 0;
  while (const dirent* entry = ::readdir(tasks))
    if (entry->d_name[0] != '.') ++count;
  ::closedir(tasks);
  return count == 1;
}

bool import_warm_modules() {
  for (const char* name : WARM_MODULES) {
    PyObject* module = PyImport_ImportModule(name);
    if (module == nullptr) return false;
    Py_DECREF(module);
  }
  // Every object the warm-up made stays out of the collector's passes: a
  // pass would write to all of them and so copy every page they sit on into
  // each worker.
  PyObject* gc = PyImport_ImportModule("gc");
  PyObject* result = gc != nullptr ? PyObject_CallMethod(gc, "freeze", nullptr) : nullptr;
  Py_XDECREF(result);
  Py_XDECREF(gc);
  return result != nullptr;
}

// The command line the kernel shows for this process, written over the
// template's own (which the template was started with room for), so that
// a copy reads in ps and /proc as the worker it is.
void show_command(const std::vector<std::string>& command) {
  std::FILE* stat = std::fopen("/proc/self/stat", "r");
  if (stat == nullptr) return;
  char line[4096];
  const std::size_t got = std::fread(line, 1, sizeof line - 1, stat);
  std::fclose(stat);
  line[got] = '\0';
  const char* after_name = std::strrchr(line, ')');
  if (after_name == nullptr) return;
  // Fields 48 and 49 (arg_start, arg_end), counted from the state, field 3.
  unsigned long long arg_start = 0, arg_end = 0;
  int field = 2;
  for (const char* at = after_name + 1; *at != '\0' && field < 49;) {
    while (*at == ' ') ++at;
    ++field;
    if (field == 48) arg_start = std::strtoull(at, nullptr, 10);
    if (field == 49) arg_end = std::strtoull(at, nullptr, 10);
    while (*at != ' ' && *at != '\0') ++at;
  }
  if (arg_start == 0 || arg_end <= arg_start) return;
  char* area = reinterpret_cast<char*>(arg_start);
  const std::size_t room = arg_end - arg_start;
  std::string text;
  for (const auto& part : command) text.append(part).push_back('\0');
  if (text.size() > room) return;  // keeps the template's rather than show a cut one
  std::memcpy(area, text.data(), text.size());
  std::memset(area + text.size(), 0, room - text.size());
}

// Moves the copy's descriptors to where a worker has them (the null device
// on 0, the captured streams or the null device on 1 and 2, the frame pipe
// on 3 and 4) and closes every other one.
bool place_descriptors(std::vector<ks_sdk::UniqueFd>& fds, bool capture_output) {
  const int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devnull < 0) return false;
  // Out of the way first, so that no dup2 below lands on a descriptor still to be moved.
  std::vector<int> high;
  for (auto& fd : fds) {
    const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 16);
    if (moved < 0) return false;
    high.push_back(moved);
  }
  const int null_high = ::fcntl(devnull, F_DUPFD_CLOEXEC, 16);
  if (null_high < 0) return false;
  const int out = capture_output ? high[2] : null_high;
  const int err = capture_output ? high[3] : null_high;
  if (::dup2(null_high, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0 ||
      ::dup2(high[0], TEMPLATE_FRAME_READ_FD) < 0 || ::dup2(high[1], TEMPLATE_FRAME_WRITE_FD) < 0)
    return false;
  for (auto& fd : fds) fd.release();
  return ::syscall(SYS_close_range, static_cast<unsigned>(TEMPLATE_FRAME_WRITE_FD + 1), ~0U, 0) == 0;
}

// Sets os.environ (and with it the C environment) to exactly `entries`.
// os.environ keeps the environment as a dict of file-system bytes, names to
// values, beside the C environment; both are filled here at once, as
// os.environ's own items would, without a Python call per entry: the
// template's environment is dropped whole and each entry set once.
bool replace_environment(const std::vector<std::string>& entries) {
  PyObject* os = PyImport_ImportModule("os");
  PyObject* environ = os != nullptr ? PyObject_GetAttrString(os, "environ") : nullptr;
  Py_XDECREF(os);
  if (environ == nullptr) return false;
  PyObject* data = PyObject_GetAttrString(environ, "_data");
  Py_DECREF(environ);
  if (data == nullptr || !PyDict_CheckExact(data)) {
    Py_XDECREF(data);
    PyErr_SetString(PyExc_RuntimeError, "os.environ keeps no dict of its entries");
    return false;
  }
  PyDict_Clear(data);
  // What C code set beside os.environ goes too.
  ::clearenv();
  bool ok = true;
  for (const auto& entry : entries) {
    const auto eq = entry.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    const std::string name = entry.substr(0, eq);
    if (::setenv(name.c_str(), entry.c_str() + eq + 1, 1) != 0) {
      PyErr_SetFromErrno(PyExc_OSError);
      ok = false;
      break;
    }
    PyObject* key = PyBytes_FromStringAndSize(entry.data(), static_cast<Py_ssize_t>(eq));
    PyObject* value = PyBytes_FromStringAndSize(entry.data() + eq + 1, static_cast<Py_ssize_t>(entry.size() - eq - 1));
    ok = key != nullptr && value != nullptr && PyDict_SetItem(data, key, value) == 0;
    Py_XDECREF(key);
    Py_XDECREF(value);
    if (!ok) break;
  }
  Py_DECREF(data);
  return ok;
}

bool set_argv(const std::vector<std::string>& argv) {
  PyObject* list = PyList_New(0);
  for (const auto& arg : argv) {
    PyObject* text = list != nullptr ? PyUnicode_DecodeFSDefault(arg.c_str()) : nullptr;
    if (text == nullptr || PyList_Append(list, text) != 0) {
      Py_XDECREF(text);
      Py_XDECREF(list);
      return false;
    }
    Py_DECREF(text);
  }
  // orig_argv too: a worker started from scratch has its arguments there.
  PyObject* original = list != nullptr ? PyList_GetSlice(list, 0, PyList_Size(list)) : nullptr;
  const bool ok = original != nullptr && PySys_SetObject("argv", list) == 0 &&
                  PySys_SetObject("orig_argv", original) == 0;
  Py_XDECREF(original);
  Py_XDECREF(list);
  return ok;
}

// The copy: from here on it is the worker the request names, as if
// `--run-worker` had started it, and it never returns.
[[noreturn]] void become_worker(TemplateRequest request, std::vector<ks_sdk::UniqueFd> fds) {
  PyOS_AfterFork_Child();
  ks_sdk::transfer::make_room_for_descriptors();
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != request.parent) ::_exit(127);  // the core died before the request took hold
  if (!place_descriptors(fds, request.capture_output)) ::_exit(127);
  request.environment.push_back(std::string(ks_sdk::KS_IPC_READ_FD_ENV) + "=" +
                                std::to_string(TEMPLATE_FRAME_READ_FD));
  request.environment.push_back(std::string(ks_sdk::KS_IPC_WRITE_FD_ENV) + "=" +
                                std::to_string(TEMPLATE_FRAME_WRITE_FD));
  show_command(request.command);

  const std::vector<std::string> rest(request.command.begin() + 3, request.command.end());
  const auto script = frozen::worker_script(request.command[2]);
  if (!script) {
    frozen::say_no_such_script(request.command[2]);
    std::exit(2);
  }
  std::vector<std::string> argv{script->string()};
  argv.insert(argv.end(), rest.begin(), rest.end());
  if (!replace_environment(request.environment) || !set_argv(argv) ||
      !frozen::put_first_on_path(script->parent_path())) {
    PyErr_Print();
    std::exit(1);
  }
  std::exit(frozen::run_main_file(*script));
}

}  // namespace

int serve_worker_template(int socket) {
  ks_sdk::UniqueFd core(socket);
  // The same start as a worker's, without a script: the copies differ from
  // a worker started from scratch only in what they need not do again.
  if (!frozen::start_interpreter({""}) || !import_warm_modules()) {
    PyErr_Print();
    return 1;
  }
  // curl's and its TLS library's start, done once here, starts no thread
  // and is done for every copy: each worker fetches, and paid for it anew.
  ks_sdk::transfer::global_init();
  if (!single_threaded() || !send_int(core.get(), READY)) return 1;
  for (;;) {
    std::vector<ks_sdk::UniqueFd> fds;
    const auto bytes = receive(core.get(), -1, MAX_REQUEST, &fds);
    if (!bytes) return 0;  // the core is gone or done
    auto request = decode_request(*bytes);
    if (!request || fds.size() != (request->capture_output ? 4U : 2U)) {
      if (!send_int(core.get(), -EINVAL)) return 0;
      continue;
    }
    std::fflush(nullptr);
    PyOS_BeforeFork();
    // The copy's parent is the core's spawning thread, as for a worker the
    // core starts itself: it reaps the copy, and the copy's parent-death
    // signal follows it.
    const long pid = ::syscall(SYS_clone, CLONE_PARENT | SIGCHLD, nullptr, nullptr, nullptr, 0);
    if (pid == 0) become_worker(std::move(*request), std::move(fds));
    const int error = errno;
    PyOS_AfterFork_Parent();
    fds.clear();
    if (!send_int(core.get(), pid > 0 ? static_cast<std::int32_t>(pid) : -error)) return 0;
  }
}

// ---- the core's side --------------------------------------------------------

WorkerTemplate& WorkerTemplate::instance() {
  static WorkerTemplate* held = new WorkerTemplate();  // lives as long as the core, like its spawner
  return *held;
}

void WorkerTemplate::start(const ks_sdk::Environment& environment, std::optional<fs::path> program) {
  std::lock_guard lock(mutex_);
  if (state_ != State::off) return;
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return;
  ks_sdk::UniqueFd ours(ends[0]), theirs(ends[1]);
  // One message is one request, and a message may be as long as the send
  // buffer: room for the longest request, where the system allows it.
  const int room = static_cast<int>(MAX_REQUEST + 64 * 1024);
  ::setsockopt(ours.get(), SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
  try {
    ks_sdk::ChildSpec spec;
    // Room after the arguments for the longest command line a copy will
    // show (a worker's script path and its arguments).
    spec.command = {program ? program->string() : frozen::executable().string(), std::string(WORKER_TEMPLATE),
                    std::to_string(theirs.get()), std::string(4096, ' ')};
    spec.environment = environment;
    spec.keep = {theirs.get()};
    process_ = ks_sdk::start_child(spec).process;
    program_ = spec.command.front();
  } catch (const std::exception&) {
    // No template: every worker starts from scratch.
    return;
  }
  socket_ = std::move(ours);
  state_ = State::warming;
}

bool WorkerTemplate::check_ready() {
  pollfd entry{socket_.get(), POLLIN, 0};
  if (::poll(&entry, 1, 0) <= 0) return false;
  if (as_int(receive(socket_.get(), 0, sizeof(std::int32_t))) != READY) {
    give_up();
    return false;
  }
  state_ = State::ready;
  return true;
}

bool WorkerTemplate::warming(const std::string& program) {
  std::lock_guard lock(mutex_);
  if (state_ == State::warming && program == program_) check_ready();
  return state_ == State::warming && program == program_;
}

asio::awaitable<void> WorkerTemplate::until_warm(std::chrono::milliseconds most) {
  int copy = -1;
  {
    std::lock_guard lock(mutex_);
    if (state_ != State::warming) co_return;
    copy = ::fcntl(socket_.get(), F_DUPFD_CLOEXEC, 3);
  }
  if (copy < 0) co_return;
  auto executor = co_await asio::this_coro::executor;
  auto socket = std::make_shared<asio::posix::stream_descriptor>(executor, copy);
  asio::steady_timer timer(executor);
  timer.expires_after(most);
  timer.async_wait([socket](const boost::system::error_code& error) {
    if (!error && socket->is_open()) socket->cancel();
  });
  // Readable: the template said it is ready, or it is gone; start_worker tells which.
  co_await socket->async_wait(asio::posix::stream_descriptor::wait_read, asio::as_tuple(asio::use_awaitable));
  timer.cancel();
  socket->close();
  // A template not ready by now is not waited for again.
  std::lock_guard lock(mutex_);
  if (state_ == State::warming) check_ready();
  if (state_ == State::warming) give_up();
}

std::optional<pid_t> WorkerTemplate::pid() {
  std::lock_guard lock(mutex_);
  if (state_ == State::off || !process_) return std::nullopt;
  return process_->pid();
}

void WorkerTemplate::stop() {
  std::lock_guard lock(mutex_);
  state_ = State::off;
  give_up();
}

void WorkerTemplate::give_up() {
  if (state_ != State::off && process_)
    logs::logger("ks_core.ipc.spawn")->warn("the worker template does not answer; workers start from scratch");
  state_ = State::off;
  socket_.reset();
  if (process_ && !process_->poll()) {
    process_->kill();
    process_->wait_for(std::chrono::seconds(1));
  }
  process_.reset();
}

std::optional<ks_sdk::StartedChild> WorkerTemplate::start_worker(const std::vector<std::string>& command,
                                                                 const ks_sdk::Environment& environment,
                                                                 bool capture_output, int frame_read,
                                                                 int frame_write) {
  std::lock_guard lock(mutex_);
  if (state_ == State::off || command.size() < 3 || command[0] != program_ || command[1] != frozen::RUN_WORKER)
    return std::nullopt;
  // Still starting: this worker starts from scratch rather than wait.
  if (state_ == State::warming && !check_ready()) return std::nullopt;
  TemplateRequest request{command, {}, capture_output, ::getpid()};
  for (const auto& [name, value] : environment) {
    if (name == ks_sdk::KS_IPC_READ_FD_ENV || name == ks_sdk::KS_IPC_WRITE_FD_ENV) continue;
    if (name.find('\0') != std::string::npos || value.find('\0') != std::string::npos) return std::nullopt;
    request.environment.push_back(name + "=" + value);
  }
  for (const auto& part : command)
    if (part.find('\0') != std::string::npos) return std::nullopt;
  const std::string bytes = encode_request(request);
  if (bytes.size() > MAX_REQUEST) return std::nullopt;

  ks_sdk::UniqueFd out_ours, out_theirs, err_ours, err_theirs;
  std::vector<int> fds{frame_read, frame_write};
  if (capture_output) {
    std::tie(out_ours, out_theirs) = ks_sdk::make_cloexec_pipe();
    std::tie(err_ours, err_theirs) = ks_sdk::make_cloexec_pipe();
    fds.push_back(out_theirs.get());
    fds.push_back(err_theirs.get());
  }
  int error = 0;
  if (!send_with_fds(socket_.get(), bytes, fds, &error)) {
    // A request longer than the socket carries in one message (its buffer
    // is capped by the system) starts from scratch; the template stays.
    if (error != EMSGSIZE) give_up();
    return std::nullopt;
  }
  const auto reply = as_int(receive(socket_.get(), REPLY_TIMEOUT_MS, sizeof(std::int32_t)));
  if (!reply || *reply == -EINVAL) {
    give_up();
    return std::nullopt;
  }
  if (*reply <= 0) return std::nullopt;  // the fork failed there; from scratch it may not
  const pid_t pid = *reply;
  ks_sdk::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  auto process = std::make_shared<ks_sdk::ChildProcess>(pid, std::move(pidfd), false);
  return ks_sdk::StartedChild{std::move(process), {}, std::move(out_ours), std::move(err_ours)};
}

}  // namespace ks_core::ipc
