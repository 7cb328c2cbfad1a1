/*
 * Routes a page's calls to handlers and carries answers, channel messages and events back as
 * frames in that page's queue. A frame enters through handle_frame, becomes an Invocation in
 * invoke, and goes either to an admitted plugin command or to the application's handler. Reply and
 * Channel keep their state behind a shared pointer, so a handler may copy them and answer after
 * invoke has returned; dropping the last copy sends whatever closing frame is still owed.
 * Listeners, plugins, admitted commands and managed states share one mutex, released before a
 * plugin command runs or event frames are pushed.
 */
#include "platform/shell/shell.hpp"

#include <exception>

#include <boost/json.hpp>

#include "platform/log.hpp"

namespace platform::shell {

namespace bj = boost::json;

std::string command_not_found(std::string_view name) { return "Command " + std::string(name) + " not found"; }

std::string_view phase_name(PageLoad::Phase p) noexcept {
  return p == PageLoad::Phase::Started ? "Started" : "Finished";
}

// ---- Reply ----

struct Reply::State {
  // Must not be null: both send() and the destructor use it unchecked.
  std::shared_ptr<PageLink> page;
  std::uint64_t call_id;
  std::string command;
  std::atomic<bool> answered{false};

  void send(std::string frame) {
    if (!page->queue().push(std::move(frame)))
      LOG_INFO(kLogTarget, "answer for a page that is gone dropped", {"command", command}, {"page", page->id()});
  }
  // Runs when the last copy of the Reply goes, so no other thread can still be answering and a
  // plain load is enough.
  ~State() {
    if (!answered.load()) {
      LOG_WARN(kLogTarget, "command ended without an answer", {"command", command});
      send(protocol::answer_err(call_id, "Command " + command + " ended without an answer"));
    }
  }
};

Reply::Reply(std::shared_ptr<PageLink> page, std::uint64_t call_id, std::string command)
    : st_(std::make_shared<State>()) {
  st_->page = std::move(page);
  st_->call_id = call_id;
  st_->command = std::move(command);
}

void Reply::resolve(bj::value value) const {
  // The atomic exchange decides the winner: of several threads answering through copies, exactly
  // one sees false and sends.
  if (st_->answered.exchange(true)) {
    LOG_WARN(kLogTarget, "second answer ignored", {"command", st_->command});
    return;
  }
  st_->send(protocol::answer_ok(st_->call_id, value));
}

void Reply::resolve(const JsonText& value) const {
  if (st_->answered.exchange(true)) {
    LOG_WARN(kLogTarget, "second answer ignored", {"command", st_->command});
    return;
  }
  st_->send(protocol::answer_ok_text(st_->call_id, value.text));
}

void Reply::reject(std::string_view text) const {
  if (st_->answered.exchange(true)) {
    LOG_WARN(kLogTarget, "second answer ignored", {"command", st_->command});
    return;
  }
  st_->send(protocol::answer_err(st_->call_id, text));
}

// With copies in other threads, false may be outdated at once; only the exchange in resolve and
// reject settles who answers.
bool Reply::answered() const noexcept { return st_->answered.load(); }
const std::string& Reply::command() const noexcept { return st_->command; }

// ---- Channel ----

struct Channel::State {
  std::shared_ptr<PageLink> page;
  std::uint64_t cb;
  // Guards next and ended, and is held across the push so that frame order matches index order.
  mutable std::mutex mu;
  std::uint64_t next = 0;
  bool ended = false;

  // No lock is needed, as the last owner is gone. The end marker carries the count of indices
  // used: after messages 0, 1 and 2 it says 3. A channel already closed has sent its marker and
  // sends no second one.
  ~State() {
    if (!ended) page->queue().push(protocol::channel_end(cb, next));
  }
};

Channel::Channel(std::shared_ptr<PageLink> page, std::uint64_t callback_id) : st_(std::make_shared<State>()) {
  st_->page = std::move(page);
  st_->cb = callback_id;
}

void Channel::start_send(const std::shared_ptr<State>& st, bj::value m, PageQueue::PushHandler h) {
  // The index is taken and the frame placed in the queue under one lock, so
  // concurrent senders of one channel can never put indices out of order.
  std::lock_guard lock(st->mu);
  // A closed channel completes the handler with false instead of dropping it, so the waiting
  // sender still resumes; no index is used up.
  if (st->ended) {
    PageQueue::complete(std::move(h), false);
    return;
  }
  std::uint64_t index = st->next++;
  st->page->queue().start_push(protocol::channel_message(st->cb, index, m), std::move(h));
}

void Channel::start_send_text(const std::shared_ptr<State>& st, std::shared_ptr<const std::string> m,
                              PageQueue::PushHandler h) {
  std::lock_guard lock(st->mu);
  if (st->ended) {
    PageQueue::complete(std::move(h), false);
    return;
  }
  std::uint64_t index = st->next++;
  st->page->queue().start_push(
      Frame(protocol::channel_message_head(st->cb, index), std::move(m), std::string(protocol::kChannelMessageTail)),
      std::move(h));
}

// On Full the index stays as it was: with next at 5, a refused frame leaves 5 for whichever
// message is queued next, so the page sees no gap when the caller falls back to the waiting send.
Channel::SendNow Channel::try_send_text(const std::shared_ptr<const std::string>& m) const {
  std::lock_guard lock(st_->mu);
  if (st_->ended) return SendNow::Gone;
  // The index is used only when the frame was queued.
  auto r = st_->page->queue().try_push(
      Frame(protocol::channel_message_head(st_->cb, st_->next), m, std::string(protocol::kChannelMessageTail)));
  if (r == PageQueue::TryPush::Queued) {
    ++st_->next;
    return SendNow::Sent;
  }
  return r == PageQueue::TryPush::Full ? SendNow::Full : SendNow::Gone;
}

bool Channel::send_now(const bj::value& message) const {
  std::lock_guard lock(st_->mu);
  if (st_->ended) return false;
  // Unlike try_send_text, the index is used up whatever push returns.
  std::uint64_t index = st_->next++;
  return st_->page->queue().push(protocol::channel_message(st_->cb, index, message));
}

void Channel::close() const {
  std::lock_guard lock(st_->mu);
  if (st_->ended) return;
  // Set under the lock together with the marker, so no message can follow the end, and a repeated
  // close or the destructor adds no second marker.
  st_->ended = true;
  st_->page->queue().push(protocol::channel_end(st_->cb, st_->next));
}

std::uint64_t Channel::id() const noexcept { return st_->cb; }
bool Channel::page_gone() const { return st_->page->gone(); }
std::uint64_t Channel::next_index() const {
  std::lock_guard lock(st_->mu);
  return st_->next;
}

// ---- Invocation ----

Invocation::Invocation(Shell& shell, std::shared_ptr<PageLink> page, std::uint64_t call_id, std::string command,
                       bj::value args, std::string source)
    : shell_(&shell),
      page_(page),
      command_(command),
      args_(std::move(args)),
      source_(source.empty() ? nullptr : std::make_shared<const std::string>(std::move(source))),
      reply_(std::move(page), call_id, std::move(command)) {}

// Each successful call builds a new Channel with its own count from 0 and its own end marker. To
// send from several places, copy one Channel rather than asking for the same key again.
Result<Channel> Invocation::channel(std::string_view key) const {
  const bj::value* v = args_.is_object() ? args_.as_object().if_contains(key) : nullptr;
  if (!v || !v->is_string())
    return fail("bridge.channelArg", {{"key", std::string(key)}}, "no channel under this key");
  auto cb = protocol::parse_channel_arg(v->as_string());
  if (!cb) return fail("bridge.channelArg", {{"key", std::string(key)}}, "not a channel reference");
  return Channel(page_, *cb);
}

// ---- Shell ----

Shell::Shell(boost::asio::any_io_executor main_executor) : executor_(std::move(main_executor)) {}
Shell::~Shell() = default;

// These hooks are stored and read without the mutex, so they must be set before other threads can
// deliver calls or page events.
void Shell::set_command_handler(CommandHandler h) { command_handler_ = std::move(h); }
void Shell::set_page_load_hook(PageLoadHook h) { page_load_hook_ = std::move(h); }
void Shell::set_close_handler(CloseHandler h) { close_handler_ = std::move(h); }

bool Shell::manage_erased(std::type_index t, std::shared_ptr<void> p) {
  std::lock_guard lock(mu_);
  // emplace leaves an existing entry alone, and its second member is false for a duplicate type.
  return states_.emplace(t, std::move(p)).second;
}

std::shared_ptr<void> Shell::state_erased(std::type_index t) const {
  std::lock_guard lock(mu_);
  auto it = states_.find(t);
  return it == states_.end() ? nullptr : it->second;
}

void Shell::register_plugin(Plugin plugin) {
  std::lock_guard lock(mu_);
  // Copied first, because the plugin is moved from in the next statement. Registering a name again
  // replaces the earlier plugin, while a call already running keeps the old one alive through its
  // own pointer.
  std::string name = plugin.name;
  plugins_[name] = std::make_shared<const Plugin>(std::move(plugin));
}

void Shell::admit(std::set<std::string> commands) {
  std::lock_guard lock(mu_);
  // The new set replaces the earlier one rather than adding to it.
  admitted_.clear();
  for (auto& c : commands) admitted_.insert(c);
}

bool Shell::has_plugin(std::string_view name) const {
  std::lock_guard lock(mu_);
  return plugins_.find(name) != plugins_.end();
}

void Shell::emit(std::string_view event, const bj::value& payload) {
  // Frames are gathered here under the lock and pushed after it is released, so the queues are not
  // entered with the mutex held. A listener removed in between can therefore still receive this
  // event.
  std::vector<std::pair<std::shared_ptr<PageLink>, std::string>> out;
  {
    std::lock_guard lock(mu_);
    for (auto& [page_id, l] : listeners_) {
      if (l.event != event) continue;
      // Listeners hold their page weakly; one whose link no longer exists is skipped.
      auto page = l.page.lock();
      if (!page) continue;
      bj::object p;
      p["event"] = bj::string_view(event.data(), event.size());
      p["id"] = l.event_id;
      p["payload"] = payload;
      out.emplace_back(std::move(page), protocol::callback(l.handler_cb, p));
    }
  }
  for (auto& [page, frame] : out) page->queue().push(std::move(frame));
}

std::uint64_t Shell::add_listener(const std::shared_ptr<PageLink>& page, std::string event, std::uint64_t handler_cb) {
  std::lock_guard lock(mu_);
  // Ids come from one counter for all pages, so an id is not reused when a listener is removed.
  std::uint64_t id = next_event_id_++;
  listeners_.emplace(page->id(), Listener{id, std::move(event), handler_cb, page});
  return id;
}

bool Shell::remove_listener(std::uint64_t page_id, std::string_view event, std::uint64_t event_id) {
  std::lock_guard lock(mu_);
  auto [b, e] = listeners_.equal_range(page_id);
  for (auto it = b; it != e; ++it) {
    // The page, the event name and the id must all match, so a page cannot remove another page's
    // listener by its id.
    if (it->second.event_id == event_id && it->second.event == event) {
      listeners_.erase(it);
      return true;
    }
  }
  return false;
}

std::size_t Shell::listener_count() const {
  std::lock_guard lock(mu_);
  return listeners_.size();
}

std::shared_ptr<PageLink> Shell::open_page(std::string url, std::size_t queue_limit) {
  // The shell keeps no owning pointer to the link: the caller must hold it for as long as the page
  // lives. The counter is atomic, so no lock is taken.
  return std::make_shared<PageLink>(next_page_id_++, std::move(url), queue_limit);
}

void Shell::close_page(const std::shared_ptr<PageLink>& page) {
  // Closed before the listeners go, so an event gathered just before the removal ends in a queue
  // that discards it.
  page->queue().close();
  std::lock_guard lock(mu_);
  listeners_.erase(page->id());
}

void Shell::page_load(const std::string& url, PageLoad::Phase phase) {
  if (page_load_hook_) page_load_hook_(*this, PageLoad{url, phase});
}

void Shell::handle_frame(const std::shared_ptr<PageLink>& page, std::string_view text) {
  auto msg = protocol::parse_invoke(text);
  if (!msg) {
    LOG_WARN(kLogTarget, "malformed bridge message dropped", {"page", page->id()}, {"reason", msg.error().param("reason")},
             {"bytes", text.size()});
    // A call whose id was read is answered, so the page does not wait for ever.
    if (auto id = msg.error().param("id"); !id.empty())
      page->queue().push(protocol::answer_err(std::stoull(id), "invalid bridge message: " + msg.error().param("reason")));
    return;
  }
  invoke(page, msg->id, std::move(msg->cmd), std::move(msg->args), std::string(text));
}

void Shell::invoke(const std::shared_ptr<PageLink>& page, std::uint64_t call_id, std::string command, bj::value args,
                   std::string source) {
  // Lives only for this call. A handler that answers later must copy the Invocation or its Reply;
  // otherwise the last copy ends here and the page gets a rejection.
  Invocation inv(*this, page, call_id, std::move(command), std::move(args), std::move(source));
  try {
    if (inv.command().starts_with("plugin:")) {
      invoke_plugin(inv);
      return;
    }
    // Without a handler, every call that is not a plugin command falls through to the "not found"
    // rejection.
    if (command_handler_ && command_handler_(inv)) return;
    inv.reply().reject(command_not_found(inv.command()));
  } catch (const std::exception& e) {
    // A handler must answer with an error value; an escaping exception is a
    // defect, but it must not take the page's call or the process with it.
    LOG_ERROR(kLogTarget, "command handler threw", {"command", inv.command()}, {"error", e.what()});
    // An answer given before the throw stands; the check avoids a second one that would only be
    // logged and ignored.
    if (!inv.reply().answered()) inv.reply().reject("Command " + inv.command() + " failed: " + e.what());
  }
}

void Shell::invoke_plugin(Invocation& inv) {
  // "plugin:<name>|<command>". Admission comes first: a refused call learns
  // nothing about which plugins exist.
  std::shared_ptr<const Plugin> plugin;
  bool admitted = false;
  // 7 is the length of "plugin:", which invoke has checked. "plugin:dialog|open" leaves
  // "dialog|open", split at 6 into "dialog" and "open"; without a bar the whole rest is the name
  // and the command is empty. The views point into the invocation's own string.
  std::string_view rest = std::string_view(inv.command()).substr(7);
  auto bar = rest.find('|');
  std::string_view plugin_name = bar == std::string_view::npos ? rest : rest.substr(0, bar);
  std::string_view cmd = bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1);
  {
    // Held only for the lookups. The command runs unlocked, so it may call shell methods that take
    // this same non-recursive mutex, such as add_listener.
    std::lock_guard lock(mu_);
    // The whole string is compared, prefix included, so entries must be written as
    // "plugin:dialog|open".
    admitted = admitted_.find(std::string_view(inv.command())) != admitted_.end();
    if (admitted) {
      auto it = plugins_.find(plugin_name);
      if (it != plugins_.end()) plugin = it->second;
    }
  }
  if (!admitted) {
    LOG_WARN(kLogTarget, "plugin command refused", {"command", inv.command()});
    inv.reply().reject(inv.command() + " not allowed: no permission granted to the page admits it");
    return;
  }
  // Points into the plugin's map and stays valid because the local shared pointer keeps the plugin
  // alive until the command returns.
  const Plugin::Command* command = nullptr;
  if (plugin) {
    auto it = plugin->commands.find(cmd);
    if (it != plugin->commands.end()) command = &it->second;
  }
  // An unregistered plugin and an unknown command of a registered one get the same answer.
  if (!command) {
    LOG_DEBUG(kLogTarget, "admitted plugin command without an implementation here", {"command", inv.command()});
    inv.reply().reject(kNotSupported);
    return;
  }
  (*command)(inv);
}

}  // namespace platform::shell
