#pragma once
// The core of the desktop shell: what the page reaches through the command
// bridge, independent of how it is shown (the loopback server of --serve, or
// a window's web view). A backend opens a PageLink per loaded page, feeds the
// page's frames to handle_frame() and writes the frames of the link's queue
// back to the page; everything else lives here: the command handler hook,
// managed states, per-call channels, broadcast events, the page-load hook and
// the plugins with their permission sets.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/json/value.hpp>

#include "platform/error.hpp"
#include "platform/shell/bridge_protocol.hpp"
#include "platform/shell/page_queue.hpp"

namespace platform::shell {

inline constexpr std::string_view kLogTarget = "platform::shell";

class Shell;

// One loaded page: its id, its address (never carrying a token) and its
// outgoing queue. Shared by everything that may still send to the page; once
// the page is gone the queue discards.
class PageLink {
 public:
  PageLink(std::uint64_t id, std::string url, std::size_t queue_limit) : id_(id), url_(std::move(url)), queue_(queue_limit) {}
  std::uint64_t id() const noexcept { return id_; }
  const std::string& url() const noexcept { return url_; }
  PageQueue& queue() noexcept { return queue_; }
  bool gone() const { return queue_.closed(); }

 private:
  std::uint64_t id_;
  std::string url_;
  PageQueue queue_;
};

// A value already written as compact JSON text: large answers (tens of
// thousands of rows) are written straight to text instead of being built as a
// JSON tree first. Whoever makes one guarantees one valid JSON value.
struct JsonText {
  std::string text;
};

// The one-shot answer of a call: resolves the page's promise with a JSON value
// or rejects it with one text. Copies share the answer; a second answer is
// ignored (and logged). When the last copy goes without an answer the call is
// rejected, so a page never waits forever on a handler that lost its reply.
class Reply {
 public:
  Reply(std::shared_ptr<PageLink> page, std::uint64_t call_id, std::string command);
  void resolve(boost::json::value value) const;
  void resolve(const JsonText& value) const;
  void reject(std::string_view text) const;
  bool answered() const noexcept;
  const std::string& command() const noexcept;

 private:
  struct State;
  std::shared_ptr<State> st_;
};

// A stream from the back end to one call of the page. Each message carries a
// running index from 0; when the last copy of the Channel is dropped (or
// close() is called) an end marker with the next index follows. Sends wait
// while the page's queue is full; once the page is gone they complete with
// false and are discarded, which is not an error.
class Channel {
 public:
  Channel(std::shared_ptr<PageLink> page, std::uint64_t callback_id);

  template <class Token>
  auto async_send(boost::json::value message, Token&& token) {
    return boost::asio::async_initiate<Token, void(bool)>(
        [st = st_](auto handler, boost::json::value m) {
          start_send(st, std::move(m), PageQueue::PushHandler(post_on_completion(std::move(handler))));
        },
        token, std::move(message));
  }
  // The same for a message already written as JSON text, shared with other
  // channels that send the same message: the text is not copied. The caller
  // guarantees that it is one valid JSON value.
  template <class Token>
  auto async_send_text(std::shared_ptr<const std::string> message_json, Token&& token) {
    return boost::asio::async_initiate<Token, void(bool)>(
        [st = st_](auto handler, std::shared_ptr<const std::string> m) {
          start_send_text(st, std::move(m), PageQueue::PushHandler(post_on_completion(std::move(handler))));
        },
        token, std::move(message_json));
  }
  // The same without waiting: Sent when the page's queue took the message at
  // once, Full when a send would have to wait for room (nothing was sent, the
  // caller falls back to async_send_text), Gone once the page or the channel
  // is gone. Spares a sender that mostly finds room the round trip of a
  // completion through its executor.
  enum class SendNow : std::uint8_t { Sent, Full, Gone };
  SendNow try_send_text(const std::shared_ptr<const std::string>& message_json) const;
  // Queues without waiting for room; for small messages from synchronous code.
  bool send_now(const boost::json::value& message) const;
  // Sends the end marker now; later sends are discarded.
  void close() const;

  std::uint64_t id() const noexcept;
  bool page_gone() const;
  // The index the next message will carry.
  std::uint64_t next_index() const;

 private:
  struct State;
  static void start_send(const std::shared_ptr<State>& st, boost::json::value m, PageQueue::PushHandler h);
  static void start_send_text(const std::shared_ptr<State>& st, std::shared_ptr<const std::string> m,
                              PageQueue::PushHandler h);
  std::shared_ptr<State> st_;
};

// One call of a command by a page.
class Invocation {
 public:
  Invocation(Shell& shell, std::shared_ptr<PageLink> page, std::uint64_t call_id, std::string command,
             boost::json::value args, std::string source = {});

  const std::string& command() const noexcept { return command_; }
  const boost::json::value& args() const noexcept { return args_; }
  boost::json::value& args() noexcept { return args_; }
  const Reply& reply() const noexcept { return reply_; }
  Shell& shell() const noexcept { return *shell_; }
  const std::shared_ptr<PageLink>& page() const noexcept { return page_; }
  // The bridge message as the page sent it, with the arguments at "/args";
  // empty for a call that came without one. For readers that must see what
  // parsing folds away: of a key given twice only the later value is kept.
  std::string_view source() const noexcept { return source_ ? std::string_view(*source_) : std::string_view(); }

  // The Channel the page passed under `key` ("__CHANNEL__:<id>"). Error key
  // "bridge.channelArg" with the parameter `key`.
  Result<Channel> channel(std::string_view key) const;

 private:
  Shell* shell_;
  std::shared_ptr<PageLink> page_;
  std::string command_;
  boost::json::value args_;
  std::shared_ptr<const std::string> source_;  // shared by the copies an async command makes
  Reply reply_;
};

struct PageLoad {
  enum class Phase { Started, Finished };
  std::string url;
  Phase phase;
};
std::string_view phase_name(PageLoad::Phase p) noexcept;  // "Started", "Finished"

// A plugin of the shell: its commands are called by the page as
// "plugin:<name>|<command>" and run only when the application's permission
// table admits them (permissions.hpp).
struct Plugin {
  using Command = std::function<void(Invocation&)>;
  std::string name;
  std::map<std::string, Command, std::less<>> commands;
};

// What differs between showing the page in a window and serving it to a
// browser. Window operations are no-ops where there is no window.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual std::string_view kind() const noexcept = 0;  // "serve", "window"
  virtual void exit(int code) = 0;
  // Re-executes the program; returns only when that failed.
  virtual Result<void> restart() = 0;
  virtual void show_window() {}
  virtual void hide_window() {}
  virtual void unminimize_window() {}
  virtual void focus_window() {}
};

class Shell {
 public:
  // Receives every call that is not a plugin command. Returns true when it
  // took the call (and answers it, now or later); false leaves it to the shell,
  // which rejects it with "Command <name> not found".
  using CommandHandler = std::function<bool(Invocation&)>;
  using PageLoadHook = std::function<void(Shell&, const PageLoad&)>;
  // Returns true to keep the window open (hide instead of close).
  using CloseHandler = std::function<bool()>;

  explicit Shell(boost::asio::any_io_executor main_executor);
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;
  ~Shell();

  // The main thread's executor: window and page events, synchronous commands.
  const boost::asio::any_io_executor& executor() const noexcept { return executor_; }

  void set_command_handler(CommandHandler h);
  void set_page_load_hook(PageLoadHook h);
  void set_close_handler(CloseHandler h);
  const CloseHandler& close_handler() const noexcept { return close_handler_; }
  void set_backend(Backend* backend) noexcept { backend_ = backend; }
  Backend* backend() const noexcept { return backend_; }

  // Managed states, one per type. manage() returns false (and keeps the
  // first) when a state of that type is already managed.
  template <class T>
  bool manage(std::shared_ptr<T> state) {
    return manage_erased(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(state)));
  }
  template <class T>
  std::shared_ptr<T> state() const {
    return std::static_pointer_cast<T>(state_erased(std::type_index(typeid(T))));
  }

  // Plugins, and the plugin commands the page may call ("plugin:dialog|open"),
  // as resolved from the application's permission grants. A command outside
  // that set is refused before any plugin runs; an admitted command that no
  // registered plugin implements answers kNotSupported.
  void register_plugin(Plugin plugin);
  void admit(std::set<std::string> commands);
  bool has_plugin(std::string_view name) const;

  // Broadcasts an event to every listener of every page.
  void emit(std::string_view event, const boost::json::value& payload);
  // Listener bookkeeping of the event plugin.
  std::uint64_t add_listener(const std::shared_ptr<PageLink>& page, std::string event, std::uint64_t handler_cb);
  bool remove_listener(std::uint64_t page_id, std::string_view event, std::uint64_t event_id);
  std::size_t listener_count() const;

  // ---- the backend's side ----
  // A page starts loading: its link, with a queue bounded by `queue_limit`.
  std::shared_ptr<PageLink> open_page(std::string url, std::size_t queue_limit = protocol::kPageQueueBytes);
  // The page is gone: its queue discards, its listeners are dropped.
  void close_page(const std::shared_ptr<PageLink>& page);
  void page_load(const std::string& url, PageLoad::Phase phase);
  // One frame from the page; malformed frames are logged and dropped.
  void handle_frame(const std::shared_ptr<PageLink>& page, std::string_view text);
  // One call: a plugin command or, through the command handler, anything else.
  // `source`: the message text the call was read from, if any.
  void invoke(const std::shared_ptr<PageLink>& page, std::uint64_t call_id, std::string command,
              boost::json::value args, std::string source = {});

 private:
  bool manage_erased(std::type_index t, std::shared_ptr<void> p);
  std::shared_ptr<void> state_erased(std::type_index t) const;
  void invoke_plugin(Invocation& inv);

  struct Listener {
    std::uint64_t event_id;
    std::string event;
    std::uint64_t handler_cb;
    std::weak_ptr<PageLink> page;
  };

  boost::asio::any_io_executor executor_;
  Backend* backend_ = nullptr;
  CommandHandler command_handler_;
  PageLoadHook page_load_hook_;
  CloseHandler close_handler_;

  mutable std::mutex mu_;
  std::map<std::type_index, std::shared_ptr<void>> states_;
  std::map<std::string, std::shared_ptr<const Plugin>, std::less<>> plugins_;
  std::set<std::string, std::less<>> admitted_;
  std::multimap<std::uint64_t, Listener> listeners_;  // by page id
  std::uint64_t next_event_id_ = 1;
  std::atomic<std::uint64_t> next_page_id_{1};
};

// The text of a call the shell cannot route.
std::string command_not_found(std::string_view name);

// The answer of an admitted plugin command this platform has no
// implementation of.
inline constexpr std::string_view kNotSupported = "not supported on this platform";

}  // namespace platform::shell
