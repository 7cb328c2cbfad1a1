/*
 * Runs interactive shells in pods and keeps them by number until they are stopped or the registry
 * closes. Opening a shell creates a session with its channels, registers it and spawns a task that
 * starts the exec, reads its output and publishes status changes. Input and size changes travel
 * the other way, through the session's queues to two pump tasks that write to the same exec.
 * Ending a shell sets its cancel token first and then aborts its task; closing the registry also
 * seals the status beforehand, so that a late message from the task cannot change it.
 */
#include "k8s_core/shell.hpp"

#include <boost/json/object.hpp>

#include <utility>

#include "orvu_transport/catalog.hpp"
#include "orvu_transport/error_text.hpp"
#include "platform/kube/client.hpp"
#include "platform/log.hpp"

namespace k8s_core {

namespace rt = platform::runtime;
namespace kube = platform::kube;
namespace bj = boost::json;

std::vector<std::string> default_shell_command() { return {"/bin/sh", "-c", std::string(kDefaultShellScript)}; }

bj::value to_json(const ShellStatus& status) {
  bj::object o;
  switch (status.state) {
    case ShellStatus::State::Connecting: o["state"] = "connecting"; break;
    case ShellStatus::State::Running: o["state"] = "running"; break;
    case ShellStatus::State::Ended: o["state"] = "ended"; break;
    case ShellStatus::State::Failed:
      o["state"] = "failed";
      // The message key exists in the failed state only, so a reader must not expect it in the
      // other three.
      o["message"] = status.message;
      break;
  }
  return o;
}

// Picks the most telling text available: fixed sentences for 403 and 404, the error's own message
// parameter for another non-zero status, and the general error text when the status is 0 or that
// parameter is empty.
std::string exec_error_text(const platform::Error& error) {
  switch (kube::status_code(error)) {
    case 0: break;
    case 403: return "keine Berechtigung fuer exec in diesem Pod";
    case 404: return "Pod oder Container nicht gefunden";
    default:
      if (!error.param("message").empty()) return error.param("message");
      break;
  }
  return orvu_transport::error_text(error);
}

std::string completion_error_text(const platform::Error& error) {
  std::string text = orvu_transport::error_text(error);
  // Stops at the first match, so the hint is added once even to a text like "executable file not
  // found", which contains two of the markers.
  for (std::string_view marker : {"no such file", "not found", "executable"}) {
    if (text.find(marker) != std::string::npos) {
      text.append("\n\n").append(kShellDistrolessHint);
      break;
    }
  }
  return text;
}

std::string shell_log_id(std::uint64_t id) { return "shell-" + std::to_string(id); }

std::uint64_t next_shell_id() {
  // One counter for the whole process, so ids are unique across the registries of all contexts and
  // are not reused after a shell ends. Relaxed order is enough because only the number itself
  // matters, not the order of other memory accesses.
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

// --- ShellSession -----------------------------------------------------------

ShellSession::ShellSession(std::string ns, std::string pod, rt::queue::Sender<std::string> input,
                           rt::queue::Sender<TerminalSize> resize)
    : ns_(std::move(ns)),
      pod_(std::move(pod)),
      input_(std::move(input)),
      resize_(std::move(resize)),
      output_(rt::broadcast::channel<ShellChunk>(kShellOutputChunks).first),
      status_(rt::watch::channel<ShellStatus>(ShellStatus::connecting()).first) {}

// Queues the bytes for the input pump without waiting; false means that the queue did not take
// them.
bool ShellSession::write(std::string bytes) { return input_.try_send(std::move(bytes)) == rt::TrySend::Sent; }

bool ShellSession::resize(TerminalSize size) { return resize_.try_send(TerminalSize(size)) == rt::TrySend::Sent; }

std::string ShellSession::scrollback() const {
  std::lock_guard lock(scrollback_mu_);
  return std::string(scrollback_.begin(), scrollback_.end());
}

void ShellSession::publish(ShellStatus status) {
  std::lock_guard lock(status_mu_);
  // Once sealed, the status is final: the shell task may still be running and report something,
  // and that report is dropped here.
  if (sealed_) return;
  status_.send(std::move(status));
}

void ShellSession::append_output(std::string_view bytes) {
  {
    std::lock_guard lock(scrollback_mu_);
    scrollback_.insert(scrollback_.end(), bytes.begin(), bytes.end());
    // Drops the oldest bytes beyond the limit: with five bytes too many, the first five go. A
    // single chunk larger than the limit is thus reduced to its tail, while viewers still get it
    // whole below.
    if (scrollback_.size() > kShellScrollback)
      scrollback_.erase(scrollback_.begin(),
                        scrollback_.begin() + static_cast<std::ptrdiff_t>(scrollback_.size() - kShellScrollback));
  }
  // Never waits: a viewer that fell behind loses the oldest chunks.
  output_.send(std::make_shared<const std::string>(bytes));
}

// Stores the handle that end_task needs. The shell can be ended between the spawn and this call;
// then the task is aborted here and false returned.
bool ShellSession::set_task(rt::AbortHandle task) {
  {
    std::lock_guard lock(task_mu_);
    if (!cancel_.is_cancelled()) {
      task_ = std::move(task);
      return true;
    }
  }
  task.abort();
  return false;
}

void ShellSession::end_task() {
  // Cancelled before the lock is taken, which closes the race with set_task: either set_task sees
  // the cancellation and aborts the task itself, or it has already stored the handle and the swap
  // below finds it. The other order could leave a task running.
  cancel_.cancel();
  std::optional<rt::AbortHandle> task;
  {
    std::lock_guard lock(task_mu_);
    task.swap(task_);
  }
  if (task) task->abort();
}

void ShellSession::seal_ended() {
  std::lock_guard lock(status_mu_);
  if (sealed_) return;
  sealed_ = true;
  // A shell that has already ended or failed keeps that status, so its failure message is not
  // overwritten by a plain end.
  if (!status_.borrow().is_final()) status_.send(ShellStatus::ended());
}

// Unlike seal_ended, this sends its status whatever the current one is, as long as nothing has
// sealed the session before.
void ShellSession::seal_failed(std::string message) {
  std::lock_guard lock(status_mu_);
  if (sealed_) return;
  sealed_ = true;
  status_.send(ShellStatus::failed(std::move(message)));
}

// --- the session task -------------------------------------------------------

namespace {

// Ends the pumps with the task, also when the task is aborted while it
// waits: they hold the exec, which must close with the shell.
struct PumpGuard {
  std::vector<rt::AbortHandle> pumps;
  void abort_all() {
    for (auto& p : pumps) p.abort();
    // Emptied so that the destructor has nothing left to do after an explicit abort_all.
    pumps.clear();
  }
  ~PumpGuard() { abort_all(); }
};

rt::Task<void> input_pump(std::shared_ptr<kube::ExecSession> exec, rt::queue::Receiver<std::string> input,
                          rt::CancellationToken cancel) {
  while (!cancel.is_cancelled()) {
    auto bytes = co_await input.recv();
    // The token is tested again after the wait, so input that was still queued when the shell was
    // cancelled does not reach the pod.
    if (!bytes || cancel.is_cancelled()) break;
    if (bytes->empty()) continue;
    if (!co_await exec->write(std::move(*bytes))) break;
  }
}

// Has no cancel token: it ends when the queue closes, when a resize fails, or when the shell
// task's PumpGuard aborts it.
rt::Task<void> resize_pump(std::shared_ptr<kube::ExecSession> exec, rt::queue::Receiver<TerminalSize> sizes) {
  while (true) {
    auto size = co_await sizes.recv();
    if (!size) break;
    if (!co_await exec->resize(*size)) break;
  }
}

rt::Task<void> shell_task(kube::Client client, ShellRequest request, std::shared_ptr<ShellSession> session,
                          std::uint64_t id, rt::queue::Receiver<std::string> input,
                          rt::queue::Receiver<TerminalSize> sizes) {
  // The shell may have been ended before this task first ran; no exec is started then.
  if (session->cancel().is_cancelled()) co_return;
  kube::ExecOptions options;
  options.container = request.container.value_or("");
  options.command = request.command ? *request.command : default_shell_command();
  options.stdin = true;
  options.stdout = true;
  // With a terminal, the container's error output arrives merged into standard output, so a
  // separate stream is not asked for.
  options.stderr = false;
  options.tty = true;
  // The terminal's size goes first, before any input.
  options.size = kube::TerminalSize{request.cols, request.rows};
  auto started = co_await kube::pod_exec(client, request.ns, request.pod, std::move(options));
  if (!started) {
    LOG_WARN(kShellLogTarget, "exec not possible", {"id", shell_log_id(id)},
             {"error", orvu_transport::error_text(started.error())});
    session->publish(ShellStatus::failed(exec_error_text(started.error())));
    co_return;
  }
  // The client's exec always has standard input and output when asked for
  // them, and a terminal-size channel with a terminal.
  auto exec = std::make_shared<kube::ExecSession>(std::move(*started));
  session->publish(ShellStatus::running());

  // Each pump holds its own reference to the exec, so the exec outlives this coroutine's frame
  // unless the pumps are ended with it. The guard's destructor does that on an abort too, when the
  // lines after the loop never run.
  PumpGuard pumps;
  pumps.pumps.push_back(rt::spawn(input_pump(exec, std::move(input), session->cancel()), "shell input").abort_handle());
  pumps.pumps.push_back(rt::spawn(resize_pump(exec, std::move(sizes)), "shell resize").abort_handle());

  // Tells a shell that worked and was left from one that closed without printing anything, which
  // is reported as failed with kShellEndedAtOnce.
  bool had_output = false;
  while (!session->cancel().is_cancelled()) {
    auto got = co_await exec->read(kShellReadSize);
    if (!got) {
      session->publish(ShellStatus::failed(orvu_transport::error_text(got.error())));
      break;
    }
    // Two layers: a failed read was handled above, while a successful read without a value means
    // that the output stream has ended.
    if (!*got) {
      session->publish(had_output ? ShellStatus::ended() : ShellStatus::failed(std::string(kShellEndedAtOnce)));
      break;
    }
    // An empty chunk is neither the end nor output, so had_output stays as it is.
    if ((*got)->data.empty()) continue;
    had_output = true;
    session->append_output((*got)->data);
  }
  pumps.abort_all();

  // Skipped after a cancel, when nobody waits for the outcome. Otherwise an error from finish is
  // published even after "ended" was sent, so the last status names the real cause, such as a
  // missing shell binary.
  if (!session->cancel().is_cancelled()) {
    auto done = co_await exec->finish();
    if (!done) {
      LOG_WARN(kShellLogTarget, "shell ended with an error", {"id", shell_log_id(id)},
               {"error", orvu_transport::error_text(done.error())});
      session->publish(ShellStatus::failed(completion_error_text(done.error())));
    }
  }
  LOG_DEBUG(kShellLogTarget, "shell task ended", {"id", shell_log_id(id)});
}

}  // namespace

// --- ShellRegistry ----------------------------------------------------------

ShellRegistry::ShellRegistry(kube::Client client, std::string context_id)
    : client_(std::move(client)), context_id_(std::move(context_id)) {}

// Shells do not outlive their registry. After an explicit close this finds an empty map and does
// nothing more.
ShellRegistry::~ShellRegistry() { close(); }

OpenedShell ShellRegistry::open(const ShellRequest& request) {
  const std::uint64_t id = next_shell_id();
  auto [input_tx, input_rx] = rt::queue::unbounded_channel<std::string>();
  auto [resize_tx, resize_rx] = rt::queue::unbounded_channel<TerminalSize>();
  auto session = std::make_shared<ShellSession>(request.ns, request.pod, std::move(input_tx), std::move(resize_tx));
  // Subscribed before the task is spawned, so the caller misses neither the first status change
  // nor the first output.
  OpenedShell opened{id, session->subscribe_output(), session->subscribe_status()};
  bool registered = false;
  {
    std::lock_guard lock(mu_);
    // Tested under the lock that close takes to set the flag: a shell is either registered in time
    // for close to collect it, or refused here.
    if (!closed_) {
      shells_.insert_or_assign(id, session);
      registered = true;
    }
  }
  if (!registered) {
    // The session was disconnected while the command was on its way.
    session->seal_failed(orvu_transport::translate("error.unknownContext", {{"context", context_id_}}));
    return opened;
  }
  auto task = rt::spawn(shell_task(client_, request, session, id, std::move(input_rx), std::move(resize_rx)),
                        "shell session");
  // If close or stop ended the shell since it was registered, set_task aborts the new task at
  // once.
  session->set_task(task.abort_handle());
  return opened;
}

void ShellRegistry::write(std::uint64_t id, std::string bytes) {
  // The registry's lock is held while the session's own locks are taken here and in the functions
  // below, so session code must not call back into the registry. An unknown id is ignored, as
  // keystrokes may arrive after the shell has ended.
  std::lock_guard lock(mu_);
  if (auto it = shells_.find(id); it != shells_.end()) it->second->write(std::move(bytes));
}

void ShellRegistry::resize(std::uint64_t id, TerminalSize size) {
  std::lock_guard lock(mu_);
  if (auto it = shells_.find(id); it != shells_.end()) it->second->resize(size);
}

std::optional<std::string> ShellRegistry::scrollback(std::uint64_t id) const {
  std::lock_guard lock(mu_);
  auto it = shells_.find(id);
  if (it == shells_.end()) return std::nullopt;
  return it->second->scrollback();
}

void ShellRegistry::echo_to_pod_shells(std::string_view ns, std::string_view pod, std::string_view bytes) {
  std::lock_guard lock(mu_);
  // Goes to every open shell of the pod, whichever container it runs in. The bytes enter
  // scrollback and live output as if the shell had printed them; nothing is sent to the pod.
  for (auto& [id, session] : shells_)
    if (session->ns() == ns && session->pod() == pod) session->append_output(bytes);
}

void ShellRegistry::stop(std::uint64_t id) {
  std::shared_ptr<ShellSession> session;
  {
    std::lock_guard lock(mu_);
    auto it = shells_.find(id);
    if (it == shells_.end()) return;
    session = std::move(it->second);
    shells_.erase(it);
  }
  // Done after the registry's lock is released, so aborting the task cannot hold up or deadlock
  // the other shells.
  session->end_task();
  LOG_DEBUG(kShellLogTarget, "shell ended", {"id", shell_log_id(id)});
}

void ShellRegistry::close() {
  std::map<std::uint64_t, std::shared_ptr<ShellSession>> shells;
  {
    std::lock_guard lock(mu_);
    // Set in the same locked step that empties the map, so no shell can slip in afterwards.
    // Calling close again finds nothing to end.
    closed_ = true;
    shells.swap(shells_);
  }
  for (auto& [id, session] : shells) {
    // Sealed before the task is ended: watchers see "ended", and an error that the dying task
    // still reports cannot replace it.
    session->seal_ended();
    session->end_task();
  }
}

std::size_t ShellRegistry::size() const {
  std::lock_guard lock(mu_);
  return shells_.size();
}

bool ShellRegistry::contains(std::uint64_t id) const {
  std::lock_guard lock(mu_);
  return shells_.contains(id);
}

}  // namespace k8s_core
