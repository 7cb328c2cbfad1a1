#pragma once
// Interactive shells in containers: one exec with standard input, standard
// output and a terminal per shell, owned by the cluster session of its
// context. The registry holds a session's shells from open() until stop();
// each shell runs one session task (the exec, its output loop and its input
// and resize pumps), fans its output out through a broadcast of 64 chunks,
// keeps the last 131,072 bytes as scrollback and publishes its state in a
// latest-value cell. Output is raw bytes throughout: nothing is decoded or
// split here, the page's terminal interprets it.
//
// Locks: the registry's mutex is held for a lookup, insert or removal and
// the short work on the entry found (a queue push, the scrollback copy);
// where both are taken, the registry's mutex comes before a shell's
// scrollback mutex. The session task takes only the scrollback mutex. None
// is held while waiting on the network.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/json/value.hpp>

#include "platform/channels.hpp"
#include "platform/error.hpp"
#include "platform/kube/client.hpp"
#include "platform/kube/streaming.hpp"
#include "platform/runtime.hpp"

namespace k8s_core {

inline constexpr std::string_view kShellLogTarget = "k8s_core::shell";

// One read from the exec's output; every chunk read goes out at once.
inline constexpr std::size_t kShellReadSize = 8192;
// The scrollback keeps exactly this many of the newest bytes (128 KiB):
// enough to redraw a full-screen program and a few screens before it.
inline constexpr std::size_t kShellScrollback = 131072;
// Output chunks a viewer may fall behind before it loses the oldest.
inline constexpr std::size_t kShellOutputChunks = 64;

// Run when the request names no command: a terminal type the common
// programs know unless the container sets a usable one, then bash when the
// image has it, else the POSIX shell.
inline constexpr std::string_view kDefaultShellScript =
    "export TERM=${TERM:-xterm-256color}; [ \"$TERM\" = dumb ] && export TERM=xterm-256color; "
    "if command -v bash >/dev/null 2>&1; then exec bash -i; fi; exec /bin/sh -i";
std::vector<std::string> default_shell_command();

// What a shell is opened with (the "request" of start_shell).
struct ShellRequest {
  std::string ns;
  std::string pod;
  std::optional<std::string> container;             // none: the pod's default container
  std::optional<std::vector<std::string>> command;  // none: default_shell_command()
  std::uint16_t cols = 80;
  std::uint16_t rows = 24;
  bool operator==(const ShellRequest&) const = default;
};

// {"state": "connecting" | "running" | "ended"} or {"state": "failed", "message": ...}.
struct ShellStatus {
  enum class State : std::uint8_t { Connecting, Running, Ended, Failed };
  State state = State::Connecting;
  std::string message;  // failed only: shown to the user unchanged

  static ShellStatus connecting() { return {}; }
  static ShellStatus running() { return {State::Running, {}}; }
  static ShellStatus ended() { return {State::Ended, {}}; }
  static ShellStatus failed(std::string message) { return {State::Failed, std::move(message)}; }
  // Ended and failed are the end of a shell; only a completion error still
  // turns an ended shell into a failed one.
  bool is_final() const noexcept { return state == State::Ended || state == State::Failed; }
  bool operator==(const ShellStatus&) const = default;
};
boost::json::value to_json(const ShellStatus& status);

// The texts of a shell's end. German in both languages: they are made by the
// shell machinery, not looked up in the catalogue.
inline constexpr std::string_view kShellEndedAtOnce =
    "Die Shell hat sich sofort beendet \u2014 enthaelt das Image ueberhaupt eine? Distroless-Images haben keine; ein "
    "anderes Startkommando kann helfen.";
inline constexpr std::string_view kShellDistrolessHint = "Das Image enthaelt vermutlich keine Shell (distroless).";

// The user's text for an exec that could not start: the fixed texts of 403
// and 404, else the API server's message, else the error's display text.
std::string exec_error_text(const platform::Error& error);
// The text of a failed exec completion, with the distroless hint when it
// names a missing file or executable (case-sensitive, as the runtimes word it).
std::string completion_error_text(const platform::Error& error);

// "shell-N", the id as the log records write it.
std::string shell_log_id(std::uint64_t id);

// Shell ids for the whole run: ids never repeat, so a stale command after a
// reconnect never reaches a shell of the new session.
std::uint64_t next_shell_id();

using TerminalSize = platform::kube::TerminalSize;

using ShellChunk = std::shared_ptr<const std::string>;

// The shared state of one shell: referenced by the registry, by its session
// task and by commands in progress.
class ShellSession {
 public:
  ShellSession(std::string ns, std::string pod, platform::runtime::queue::Sender<std::string> input,
               platform::runtime::queue::Sender<TerminalSize> resize);

  const std::string& ns() const noexcept { return ns_; }
  const std::string& pod() const noexcept { return pod_; }

  platform::runtime::broadcast::Receiver<ShellChunk> subscribe_output() const { return output_.subscribe(); }
  platform::runtime::watch::Receiver<ShellStatus> subscribe_status() const { return status_.subscribe(); }
  ShellStatus status() const { return status_.borrow(); }

  // Never waits; false when the exec's input (or resize) pump is gone.
  bool write(std::string bytes);
  bool resize(TerminalSize size);
  // The whole scrollback, oldest byte first.
  std::string scrollback() const;

  // The session task's side.
  void publish(ShellStatus status);
  void append_output(std::string_view bytes);
  const platform::runtime::CancellationToken& cancel() const noexcept { return cancel_; }

  // Stores the session task's handle; false (and the handle aborted) when
  // the shell was ended before the task could be stored.
  bool set_task(platform::runtime::AbortHandle task);
  // Cancels the token and aborts the session task (the exec closes, the
  // node ends the process).
  void end_task();
  // The registry was closed: a shell not yet at its end is "ended", and no
  // later status of the task is published.
  void seal_ended();
  // Fails the shell with `message` and publishes nothing after it.
  void seal_failed(std::string message);

 private:
  std::string ns_;
  std::string pod_;
  platform::runtime::queue::Sender<std::string> input_;
  platform::runtime::queue::Sender<TerminalSize> resize_;
  platform::runtime::broadcast::Sender<ShellChunk> output_;
  platform::runtime::watch::Sender<ShellStatus> status_;
  mutable std::mutex scrollback_mu_;
  std::deque<char> scrollback_;
  platform::runtime::CancellationToken cancel_;
  std::mutex task_mu_;
  std::optional<platform::runtime::AbortHandle> task_;
  // Guards publishing: once sealed, the task's late statuses are dropped.
  std::mutex status_mu_;
  bool sealed_ = false;
};

// What open() hands the caller: the id and one receiver of each kind,
// subscribed before the task starts, so nothing it publishes is missed.
struct OpenedShell {
  std::uint64_t id = 0;
  platform::runtime::broadcast::Receiver<ShellChunk> output;
  platform::runtime::watch::Receiver<ShellStatus> status;
};

// The shells of one cluster session.
class ShellRegistry {
 public:
  // `client`: the session's API client, copied into each session task.
  // `context_id`: for the text of a shell opened after close().
  ShellRegistry(platform::kube::Client client, std::string context_id);
  ~ShellRegistry();
  ShellRegistry(const ShellRegistry&) = delete;
  ShellRegistry& operator=(const ShellRegistry&) = delete;

  // Registers a new shell and starts its exec; never fails and never waits
  // (failures arrive as status "failed"). After close() the shell fails at
  // once with the unknown-context text and is not registered.
  OpenedShell open(const ShellRequest& request);
  // Unknown id or a closed queue: dropped.
  void write(std::uint64_t id, std::string bytes);
  void resize(std::uint64_t id, TerminalSize size);
  // None for an unknown id.
  std::optional<std::string> scrollback(std::uint64_t id) const;
  // Shows `bytes` in every shell of exactly that namespace and pod (any
  // container) as if the shell had printed them: into its scrollback and to
  // its viewers. The assistant's commands run in a pod appear this way in
  // the shells the user has open on it. A pod without shells: nothing.
  void echo_to_pod_shells(std::string_view ns, std::string_view pod, std::string_view bytes);
  // Removes the shell and ends its exec; the status is left as it is.
  // Unknown id: nothing.
  void stop(std::uint64_t id);
  // The end of the session: every shell not yet at its end becomes "ended"
  // and its exec is closed; later opens fail. Idempotent.
  void close();

  std::size_t size() const;
  bool contains(std::uint64_t id) const;

 private:
  platform::kube::Client client_;
  std::string context_id_;
  mutable std::mutex mu_;
  std::map<std::uint64_t, std::shared_ptr<ShellSession>> shells_;
  bool closed_ = false;
};

}  // namespace k8s_core
