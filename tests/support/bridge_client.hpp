#pragma once
// A test client of the command bridge: starts `orvu-k8s --serve --port 0` with
// a given HOME, XDG_CONFIG_HOME and environment, reads the address line,
// connects to the bridge with the token, the right Host and Origin, and calls
// commands the way the page does. Integration tests and the bridge benchmark
// use it; each adds only its own cases.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

namespace orvu_test {

namespace bj = boost::json;
using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;

struct ServeProcess {
  // Empty: $ORVU_BIN, else the orvu-k8s of this build tree.
  std::filesystem::path executable;
  std::filesystem::path home;  // required; the process's HOME
  // Empty: HOME/.config.
  std::filesystem::path xdg_config_home;
  // Extra variables (NO_COLOR=1 is always set, so lines carry no colour codes).
  std::vector<std::pair<std::string, std::string>> env;
  // Arguments after `--serve --port 0`.
  std::vector<std::string> args{"--test-commands"};
  Millis start_timeout = 30s;
};

// One channel message in index order, or the end marker (`end`, no message).
struct ChannelItem {
  std::uint64_t index = 0;
  bj::value message;
  bool end = false;
};

struct Listener {
  std::string event;
  std::uint64_t event_id = 0;
  std::uint64_t callback = 0;
};

// One delivered event: its name, listener id and payload.
struct EventItem {
  std::string event;
  std::uint64_t event_id = 0;
  bj::value payload;
};

class BridgeClient {
 public:
  // Starts the process and connects its bridge. The error text carries the
  // process's standard error when it failed to start.
  static std::expected<std::unique_ptr<BridgeClient>, std::string> start(ServeProcess options);
  // Stops the process (SIGTERM, then SIGKILL after 5 s) if still running.
  ~BridgeClient();
  BridgeClient(const BridgeClient&) = delete;
  BridgeClient& operator=(const BridgeClient&) = delete;

  const std::string& url() const;  // with the token
  std::uint16_t port() const;
  const std::string& token() const;
  std::string origin() const;  // "http://127.0.0.1:<port>"
  pid_t pid() const;

  // Calls a command and waits for its answer: the value, or the rejection's
  // text. A time-out or a lost connection is an error text starting "bridge: ".
  std::expected<bj::value, std::string> invoke(std::string_view cmd, bj::value args = bj::object(), Millis timeout = 30s);
  // The two halves of invoke, for calls that overlap.
  std::uint64_t send_invoke(std::string_view cmd, bj::value args = bj::object());
  std::expected<bj::value, std::string> wait_answer(std::uint64_t call_id, Millis timeout = 30s);

  // A fresh callback id and its Channel argument "__CHANNEL__:<id>".
  std::uint64_t new_callback();
  static std::string channel_arg(std::uint64_t callback);
  // The next channel item in index order (held back until its predecessors
  // arrived); nullopt on time-out.
  std::optional<ChannelItem> next_channel_item(std::uint64_t callback, Millis timeout = 30s);
  // Every message up to the end marker; an error on time-out or a gap.
  std::expected<std::vector<bj::value>, std::string> collect_channel(std::uint64_t callback, Millis timeout = 30s);

  // Subscribes through plugin:event|listen with target {kind: "Any"}.
  std::expected<Listener, std::string> listen(std::string_view event);
  std::expected<void, std::string> unlisten(const Listener& l);
  std::optional<EventItem> next_event(const Listener& l, Millis timeout = 30s);

  // Raw bridge access for fault tests.
  void send_raw(std::string text);
  // Another page of the same process: a bridge connection of its own, whose
  // calls, answers and channels are apart from this client's. The process
  // stays this client's (its lines, its end); the page closes with the
  // returned client.
  std::expected<std::unique_ptr<BridgeClient>, std::string> open_page() const;
  // Closes the bridge's WebSocket (the page goes away); the process keeps running.
  void disconnect();
  // Opens a new bridge connection (a new page).
  std::expected<void, std::string> reconnect();
  bool connected() const;

  // Lines the process wrote so far.
  std::vector<std::string> stdout_lines() const;
  std::vector<std::string> stderr_lines() const;
  // Waits until a stdout line contains `needle`; the line, or nullopt. The
  // default bound is generous: a sanitizer build on a machine whose cores are
  // all busy can take many seconds to start and answer, and a wait that holds
  // returns at once.
  std::optional<std::string> wait_for_line(std::string_view needle, Millis timeout = 60s) const;
  // Waits until `count` stdout lines, counted from the first, contain `needle`
  // (a record that comes again after an earlier one); whether they did.
  bool wait_for_lines(std::string_view needle, std::size_t count, Millis timeout = 60s) const;
  // Waits for the process to end on its own: its exit code, or nullopt.
  std::optional<int> wait_exit(Millis timeout = 30s);
  // SIGTERM and wait: the exit code (128 + signal when killed).
  int stop(Millis timeout = 30s);

  struct Impl;

 private:
  explicit BridgeClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Plain HTTP for the security tests: exactly the given headers are sent (no
// Host unless given).
struct HttpAnswer {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};
std::expected<HttpAnswer, std::string> http_request(std::uint16_t port, std::string_view method, std::string_view target,
                                                    const std::vector<std::pair<std::string, std::string>>& headers);
// A WebSocket upgrade with the given extra headers (Host and Origin among
// them when wanted): 101 when accepted, else the refusal's status.
std::expected<int, std::string> websocket_upgrade_status(
    std::uint16_t port, std::string_view target, const std::vector<std::pair<std::string, std::string>>& headers);

// The orvu-k8s this build tree made (or $ORVU_BIN).
std::filesystem::path default_executable();

// A fresh directory under the system's temporary directory, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace orvu_test
