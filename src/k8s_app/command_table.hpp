#pragma once
// The command table: every command the interface may call, with the keys and
// kinds of its arguments, the shared states it needs, its mode and the module
// that owns it. Each module adds its own rows (see app_commands.hpp); the
// dispatcher (dispatcher.hpp) only looks names up here.
//
// A row is built from a handler and a list of readers in reading order:
//
//   table.add(sync_command("write_text_file", "k8s_app_lib::commands", &write_text_file,
//                          text("path"), text("contents")));
//
// The handler takes one parameter per reader, in the same order, and returns
// either a value or platform::Result<value> (void for a null answer). An async
// handler returns boost::asio::awaitable of the same. Handlers must not be
// capturing lambdas that are coroutines; plain functions are the rule.
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>

#include "platform/error.hpp"
#include "platform/shell/shell.hpp"

namespace k8s_app {

namespace bj = boost::json;

enum class Mode { Sync, Async };

// A failure whose text is shown as it is, not looked up in the catalogue (the
// argument texts, a plugin's own error): an Error with an empty key.
inline platform::Error verbatim(std::string text) { return platform::Error{{}, {}, std::move(text)}; }

// A handler's answer: a JSON value, or JSON text the handler wrote itself
// (answers of tens of thousands of rows).
using JsonText = platform::shell::JsonText;
using CommandAnswer = std::variant<bj::value, JsonText>;
// What a handler call ends in, before rendering: the JSON answer or a failure.
using HandlerResult = std::expected<CommandAnswer, platform::Error>;

// The arguments of a call: the page always sends one JSON object; a window
// backend can also deliver raw bytes, which no command accepts.
using Bytes = std::vector<std::uint8_t>;
using Payload = std::variant<bj::value, Bytes>;

// What the readers see of one invocation.
struct ReadContext {
  std::string_view command;
  const Payload* payload = nullptr;
  platform::shell::Shell* shell = nullptr;  // managed states, the application handle
  const std::shared_ptr<platform::shell::PageLink>* page = nullptr;  // for Channels
  // The message text the payload was read from, arguments at "/args"; empty
  // when there is none (see Invocation::source).
  std::string_view source;
};

// One entry of a row's reading order, for listings and tests.
struct ParamInfo {
  std::string key;   // argument key, or the state's key ("state", "pumps", ...)
  std::string kind;  // "text", "u64", "list of text", "Channel", a record or state type name
  bool state = false;
  bool operator==(const ParamInfo&) const = default;
};

namespace args {

// The two frame texts of a failed read.
std::string invalid_args(std::string_view key, std::string_view command, std::string_view cause);
std::string state_not_managed(std::string_view key, std::string_view command);

// The value under `key`: nullptr when absent (a JSON null payload counts as an
// empty object). A byte payload or a payload that is not an object fails with
// the whole argument text.
std::expected<const bj::value*, std::string> lookup(const ReadContext& c, std::string_view key);

// Value readers: the cause text on a mismatch.
template <class T>
using Conv = std::function<std::expected<T, std::string>(const bj::value&)>;
std::expected<std::string, std::string> to_text(const bj::value& v);
std::expected<bool, std::string> to_bool(const bj::value& v);
std::expected<std::uint64_t, std::string> to_u64(const bj::value& v);
std::expected<std::uint16_t, std::string> to_u16(const bj::value& v);
std::expected<std::vector<std::string>, std::string> to_text_list(const bj::value& v);
std::expected<std::vector<std::uint64_t>, std::string> to_u64_list(const bj::value& v);
// "__CHANNEL__:<callback id>" -> the id
std::expected<std::uint64_t, std::string> to_channel_id(const bj::value& v);

template <class T>
struct Required {
  using value_type = T;
  std::string key;
  std::string kind;
  Conv<T> conv;

  std::expected<T, std::string> read(const ReadContext& c) const {
    auto v = lookup(c, key);
    if (!v) return std::unexpected(std::move(v).error());
    if (*v == nullptr)
      return std::unexpected(invalid_args(
          key, c.command, std::string("command ").append(c.command).append(" missing required key ").append(key)));
    auto r = conv(**v);
    if (!r) return std::unexpected(invalid_args(key, c.command, r.error()));
    return std::move(*r);
  }
  ParamInfo info() const { return {key, kind, false}; }
};

// Absent or null reads as absent.
template <class T>
struct Optional {
  using value_type = std::optional<T>;
  std::string key;
  std::string kind;
  Conv<T> conv;

  std::expected<std::optional<T>, std::string> read(const ReadContext& c) const {
    auto v = lookup(c, key);
    if (!v) return std::unexpected(std::move(v).error());
    if (*v == nullptr || (*v)->is_null()) return std::optional<T>{};
    auto r = conv(**v);
    if (!r) return std::unexpected(invalid_args(key, c.command, r.error()));
    return std::optional<T>{std::move(*r)};
  }
  ParamInfo info() const { return {key, kind + " or null", false}; }
};

// The first key that the object under `key` of the call's message gives
// twice (parsing keeps only its later value); nothing without a message text
// or when the value is no object.
std::optional<std::string> key_given_twice(const ReadContext& c, std::string_view key);

// A record whose keys may each be given once: a key given twice makes it
// unreadable, as a missing or mistyped one does.
template <class T>
struct UniqueKeyRecord {
  using value_type = T;
  Required<T> record;

  std::expected<T, std::string> read(const ReadContext& c) const {
    if (auto twice = key_given_twice(c, record.key))
      return std::unexpected(invalid_args(record.key, c.command, "duplicate field `" + *twice + "`"));
    return record.read(c);
  }
  ParamInfo info() const { return record.info(); }
};

struct ChannelArg {
  using value_type = platform::shell::Channel;
  std::string key;
  std::expected<value_type, std::string> read(const ReadContext& c) const;
  ParamInfo info() const { return {key, "Channel", false}; }
};

// A shared state, fetched from the shell's registry by its type; the key only
// names it in the failure text.
template <class T>
struct State {
  using value_type = std::shared_ptr<T>;
  std::string key;
  std::string type_name;
  std::expected<value_type, std::string> read(const ReadContext& c) const {
    std::shared_ptr<T> s = c.shell ? c.shell->state<T>() : nullptr;
    if (!s) return std::unexpected(state_not_managed(key, c.command));
    return s;
  }
  ParamInfo info() const { return {key, type_name, true}; }
};

// The application handle (the shell with its plugins), taken without a key.
struct Application {
  using value_type = platform::shell::Shell*;
  std::expected<value_type, std::string> read(const ReadContext& c) const;
  ParamInfo info() const { return {"application", "application", true}; }
};

// Result writing: a handler's value as JSON. Strings must be valid UTF-8 and
// numbers finite, or the page could not read the answer; such a result is
// refused with the writer's text.
std::expected<void, std::string> check_writable(const bj::value& v);

template <class T>
struct is_result : std::false_type {};
template <class T>
struct is_result<std::expected<T, platform::Error>> : std::true_type {};
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class R>
HandlerResult write_value(R&& value) {
  using V = std::remove_cvref_t<R>;
  if constexpr (std::is_same_v<V, JsonText>) {
    return CommandAnswer(std::forward<R>(value));
  } else {
    try {
      bj::value j;
      if constexpr (std::is_same_v<V, bj::value>) {
        j = std::forward<R>(value);
      } else if constexpr (is_optional<V>::value) {
        if (value) j = bj::value_from(*std::forward<R>(value));
      } else {
        j = bj::value_from(std::forward<R>(value));
      }
      if (auto ok = check_writable(j); !ok) return std::unexpected(verbatim(std::move(ok).error()));
      return j;
    } catch (const std::exception& e) {
      return std::unexpected(verbatim(e.what()));
    }
  }
}

// A handler's return value as a HandlerResult.
template <class R>
HandlerResult finish(R&& r) {
  using V = std::remove_cvref_t<R>;
  if constexpr (is_result<V>::value) {
    if (!r) return std::unexpected(std::forward<R>(r).error());
    if constexpr (std::is_void_v<typename V::value_type>) {
      return bj::value(nullptr);
    } else {
      return write_value(*std::forward<R>(r));
    }
  } else {
    return write_value(std::forward<R>(r));
  }
}

// Runs every reader in order and stops at the first failure.
template <class... Readers>
std::expected<std::tuple<typename Readers::value_type...>, std::string> read_all(const ReadContext& c,
                                                                               const std::tuple<Readers...>& readers) {
  std::tuple<std::optional<typename Readers::value_type>...> slots;
  std::string failure;
  bool ok = true;
  auto one = [&](const auto& reader, auto& slot) {
    if (!ok) return;
    auto r = reader.read(c);
    if (!r) {
      ok = false;
      failure = std::move(r).error();
      return;
    }
    slot.emplace(std::move(*r));
  };
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (one(std::get<I>(readers), std::get<I>(slots)), ...);
  }(std::index_sequence_for<Readers...>{});
  if (!ok) return std::unexpected(std::move(failure));
  return std::apply([](auto&... s) { return std::tuple<typename Readers::value_type...>(std::move(*s)...); }, slots);
}

template <class F, class Tuple>
boost::asio::awaitable<HandlerResult> run_async_handler(F f, Tuple values) {
  using Awaited = decltype(std::apply(f, std::move(values)));
  if constexpr (std::is_same_v<Awaited, boost::asio::awaitable<void>>) {
    co_await std::apply(f, std::move(values));
    co_return bj::value(nullptr);
  } else {
    auto r = co_await std::apply(f, std::move(values));
    co_return finish(std::move(r));
  }
}

}  // namespace args

// Argument readers, by the kinds of the command table.
inline args::Required<std::string> text(std::string key) { return {std::move(key), "text", &args::to_text}; }
inline args::Optional<std::string> opt_text(std::string key) { return {std::move(key), "text", &args::to_text}; }
inline args::Required<bool> boolean(std::string key) { return {std::move(key), "boolean", &args::to_bool}; }
inline args::Required<std::uint64_t> u64(std::string key) { return {std::move(key), "u64", &args::to_u64}; }
inline args::Optional<std::uint64_t> opt_u64(std::string key) { return {std::move(key), "u64", &args::to_u64}; }
inline args::Required<std::uint16_t> u16(std::string key) { return {std::move(key), "u16", &args::to_u16}; }
inline args::Required<std::vector<std::string>> text_list(std::string key) {
  return {std::move(key), "list of text", &args::to_text_list};
}
inline args::Required<std::vector<std::uint64_t>> u64_list(std::string key) {
  return {std::move(key), "list of u64", &args::to_u64_list};
}
// A record read by its own reader, which ignores keys it does not declare and
// gives missing ones their defaults; its error's detail is the cause.
template <class T>
args::Conv<T> record_conv(platform::Result<T> (*reader)(const bj::value&)) {
  return [reader](const bj::value& v) -> std::expected<T, std::string> {
    auto r = reader(v);
    if (!r) return std::unexpected(r.error().detail.empty() ? r.error().describe() : r.error().detail);
    return std::move(*r);
  };
}
template <class T>
args::Required<T> record(std::string key, std::string type_name, platform::Result<T> (*reader)(const bj::value&)) {
  return {std::move(key), std::move(type_name), record_conv(reader)};
}
// A record argument in which a key given twice is a reading error.
template <class T>
args::UniqueKeyRecord<T> strict_record(std::string key, std::string type_name,
                                       platform::Result<T> (*reader)(const bj::value&)) {
  return {record(std::move(key), std::move(type_name), reader)};
}
template <class T>
args::Optional<T> opt_record(std::string key, std::string type_name, platform::Result<T> (*reader)(const bj::value&)) {
  return {std::move(key), std::move(type_name), record_conv(reader)};
}
inline args::ChannelArg channel(std::string key) { return {std::move(key)}; }
template <class T>
args::State<T> state(std::string key, std::string type_name) {
  return {std::move(key), std::move(type_name)};
}
inline args::Application application() { return {}; }

struct CommandRow {
  std::string name;
  Mode mode = Mode::Sync;
  std::string module;            // the owning module, as its log target ("k8s_app_lib::commands")
  std::vector<ParamInfo> reads;  // states and arguments in reading order
  // Sync rows: reads everything, then runs the handler on the calling thread.
  std::function<HandlerResult(const ReadContext&)> run_sync;
  // Async rows: reads everything (inside the task) and returns the handler's
  // coroutine, or the failure text of the first read that failed.
  std::function<std::expected<boost::asio::awaitable<HandlerResult>, std::string>(const ReadContext&)> start_async;
};

template <class F, class... Readers>
CommandRow sync_command(std::string name, std::string module, F handler, Readers... readers) {
  static_assert(std::is_invocable_v<F&, typename Readers::value_type...>,
                "the handler's parameters must match the readers, in order");
  CommandRow row{std::move(name), Mode::Sync, std::move(module), {readers.info()...}, {}, {}};
  row.run_sync = [handler = std::move(handler), readers = std::tuple<Readers...>(std::move(readers)...)](
                     const ReadContext& c) -> HandlerResult {
    auto values = args::read_all(c, readers);
    if (!values) return std::unexpected(verbatim(std::move(values).error()));
    if constexpr (std::is_void_v<std::invoke_result_t<const F&, typename Readers::value_type...>>) {
      std::apply(handler, std::move(*values));
      return bj::value(nullptr);
    } else {
      return args::finish(std::apply(handler, std::move(*values)));
    }
  };
  return row;
}

template <class F, class... Readers>
CommandRow async_command(std::string name, std::string module, F handler, Readers... readers) {
  static_assert(std::is_invocable_v<F&, typename Readers::value_type...>,
                "the handler's parameters must match the readers, in order");
  CommandRow row{std::move(name), Mode::Async, std::move(module), {readers.info()...}, {}, {}};
  row.start_async = [handler = std::move(handler), readers = std::tuple<Readers...>(std::move(readers)...)](
                        const ReadContext& c)
      -> std::expected<boost::asio::awaitable<HandlerResult>, std::string> {
    auto values = args::read_all(c, readers);
    if (!values) return std::unexpected(std::move(values).error());
    return args::run_async_handler(handler, std::move(*values));
  };
  return row;
}

class CommandTable {
 public:
  // False when the name is taken already: names are unique, the first row
  // stays and the name is noted in duplicates() (a test checks the full
  // table has none).
  bool add(CommandRow row);
  const std::vector<std::string>& duplicates() const noexcept { return duplicates_; }
  // Byte-for-byte, equal length: no trimming, case matters.
  const CommandRow* find(std::string_view name) const;
  std::vector<std::string> names() const;
  std::size_t size() const noexcept { return rows_.size(); }

 private:
  std::map<std::string, CommandRow, std::less<>> rows_;
  std::vector<std::string> duplicates_;
};

}  // namespace k8s_app
