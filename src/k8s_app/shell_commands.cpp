/*
 * Runs interactive shells for the page. start_shell gets the context's session, opens a shell
 * there and spawns a pump that carries output and status to the page's channel; the pump's abort
 * handle goes into the shared ShellPumps under context and shell id. The other commands find the
 * session again by context and address the shell by that id, so start_shell has to come first.
 * Bytes cross as base64 in both directions, with a tolerant decoder for the input.
 */
#include "k8s_app/shell_commands.hpp"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <array>
#include <utility>

#include "k8s_app/request_values.hpp"
#include "k8s_app/stream_pump.hpp"
#include "k8s_core/session.hpp"
#include "k8s_core/session_connect.hpp"
#include "platform/crypto.hpp"
#include "platform/log.hpp"

namespace k8s_app {

namespace rt = platform::runtime;
namespace bj = boost::json;
using k8s_core::AppState;
using k8s_core::ShellChunk;
using k8s_core::ShellRequest;
using k8s_core::ShellStatus;

namespace {

// The six values in the declared order; absent ones are null pointers.
constexpr std::array<std::string_view, 6> kRequestKeys{"namespace", "pod", "container", "command", "cols", "rows"};

// Builds the request from the six slots: read_pod_target deals with the pod's values, and slots 3
// to 5 are read here. The first value that does not read ends the work with its error. A slot with
// a null pointer leaves the default of ShellRequest in place.
platform::Result<ShellRequest> request_from_values(const std::array<const bj::value*, 6>& v) {
  ShellRequest r;
  if (auto t = read_pod_target(v, kRequestKeys, r, &args::to_text); !t) return std::unexpected(t.error());
  if (v[3]) {
    auto c = request_field<std::vector<std::string>>(*v[3], kRequestKeys[3], &args::to_text_list);
    if (!c) return std::unexpected(c.error());
    r.command = std::move(*c);
  }
  for (std::size_t i = 4; i < 6; ++i) {
    if (!v[i]) continue;
    // Slot 4 is "cols" and slot 5 is "rows"; both go through the same 16-bit reader, which keeps
    // the size within 0 to 65,535.
    auto n = request_field<std::uint16_t>(*v[i], kRequestKeys[i], &args::to_u16);
    if (!n) return std::unexpected(n.error());
    (i == 4 ? r.cols : r.rows) = *n;
  }
  return r;
}

// The standard alphabet's value of a character, or -1.
int base64_value(char c) {
  // The three ranges follow each other: 'A' gives 0, 'b' gives 27, '0' gives 52.
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Base64 because terminal output is raw bytes: a chunk can end in the middle of a UTF-8 character,
// which a JSON string could not carry.
bj::object output_message(const ShellChunk& chunk) {
  return bj::object{{"kind", "output"}, {"base64", platform::crypto::base64_encode(*chunk)}};
}

}  // namespace

platform::Result<ShellRequest> shell_request_from_json(const bj::value& v) {
  auto values = request_values(v, kRequestKeys, "shell request");
  if (!values) return std::unexpected(values.error());
  return request_from_values(*values);
}

// Collects six bits per character in `group` and writes three bytes whenever four values are held.
// For "aGk=" the values 26, 6 and 36 make 106916; the rest handling below turns these 18 bits into
// 104 and 105, the text "hi".
std::optional<std::string> decode_shell_input(std::string_view text) {
  std::string out;
  // Enough for any input: seven characters reserve 1 * 3 + 2 = 5 bytes, exactly what one full
  // group and a rest of three values give.
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t group = 0;
  int held = 0;
  for (char c : text) {
    // "=" is skipped like white space and does not close a group, so "aGk" and "aGk=" decode
    // alike.
    if (c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ' || c == '=') continue;
    int v = base64_value(c);
    // One foreign character refuses the whole text; the bytes decoded so far are dropped, so no
    // partial input reaches the shell.
    if (v < 0) return std::nullopt;
    group = (group << 6) | static_cast<std::uint32_t>(v);
    if (++held == 4) {
      out.push_back(static_cast<char>((group >> 16) & 0xFF));
      out.push_back(static_cast<char>((group >> 8) & 0xFF));
      out.push_back(static_cast<char>(group & 0xFF));
      group = 0;
      held = 0;
    }
  }
  // The rest holds 6, 12 or 18 bits. One value is filled up with two zero bits (26 gives 104), two
  // values drop their lowest four bits, three drop their lowest two. With nothing held the text
  // ended on a full group.
  switch (held) {
    case 1: out.push_back(static_cast<char>((group << 2) & 0xFF)); break;
    case 2: out.push_back(static_cast<char>((group >> 4) & 0xFF)); break;
    case 3:
      out.push_back(static_cast<char>((group >> 10) & 0xFF));
      out.push_back(static_cast<char>((group >> 2) & 0xFF));
      break;
    default: break;
  }
  return out;
}

rt::Task<void> shell_pump(platform::shell::Channel channel, rt::broadcast::Receiver<ShellChunk> output,
                          rt::watch::Receiver<ShellStatus> status) {
  // A chunk's text is written once; the shell never waits for a viewer, so
  // one that falls behind only loses chunks.
  auto chunk = [](const ShellChunk& c) -> PumpMessage {
    return std::make_shared<const std::string>(bj::serialize(output_message(c)));
  };
  // Returns no message for the page; the gap shows only in the log, as a count without any output
  // text.
  auto lagged = [](std::uint64_t missed) -> std::optional<PumpMessage> {
    LOG_WARN(kShellCommandsLog, "shell output lagged", {"missed", missed});
    return std::nullopt;
  };
  co_await stream_pump(std::move(channel), std::move(output), std::move(status), chunk, lagged);
}

// The parameters are taken by value because the coroutine can be suspended while the session
// connects, when references to the caller's values might no longer hold.
boost::asio::awaitable<platform::Result<bj::value>> start_shell(std::shared_ptr<AppState> state,
                                                                std::shared_ptr<ShellPumps> pumps, std::string context,
                                                                ShellRequest request,
                                                                platform::shell::Channel channel) {
  auto session = co_await k8s_core::session_for_context(state, context);
  if (!session) co_return std::unexpected(verbatim(k8s_core::to_text(session.error())));
  auto opened = (*session)->shells().open(request);
  const std::uint64_t id = opened.id;
  // The pump runs as its own task, so the command can answer while the stream goes on.
  auto pump = rt::spawn(shell_pump(std::move(channel), std::move(opened.output), std::move(opened.status)),
                        "shell pump");
  // Kept under context and id, the pair stop_shell later uses to end this pump.
  pumps->insert(context, id, pump.abort_handle());
  // The status here is a fixed "connecting"; the actual states follow on the channel.
  co_return bj::object{{"session", id}, {"status", k8s_core::to_json(ShellStatus::connecting())}};
}

platform::Result<void> write_shell(std::shared_ptr<AppState> state, std::string context, std::uint64_t session,
                                   std::string base64) {
  auto bytes = decode_shell_input(base64);
  if (!bytes) return platform::fail("ipc.inputUndecodable");
  auto cluster = k8s_core::find_session(state->sessions, context);
  if (!cluster) return platform::fail("error.unknownContext", {{"context", context}});
  // Success means the bytes were decoded and handed over; it does not tell whether the id was
  // known.
  cluster->shells().write(session, std::move(*bytes));
  return {};
}

// An unknown context is silently ignored here, while write_shell reports it.
void resize_shell(std::shared_ptr<AppState> state, std::string context, std::uint64_t session, std::uint16_t cols,
                  std::uint16_t rows) {
  auto cluster = k8s_core::find_session(state->sessions, context);
  if (!cluster) return;
  cluster->shells().resize(session, k8s_core::TerminalSize{cols, rows});
}

std::optional<std::string> shell_scrollback(std::shared_ptr<AppState> state, std::string context,
                                            std::uint64_t session) {
  auto cluster = k8s_core::find_session(state->sessions, context);
  if (!cluster) return std::nullopt;
  auto bytes = cluster->shells().scrollback(session);
  // An absent result becomes null, whereas a shell that has written nothing yet gives an empty
  // text.
  if (!bytes) return std::nullopt;
  return platform::crypto::base64_encode(*bytes);
}

void stop_shell(std::shared_ptr<AppState> state, std::shared_ptr<ShellPumps> pumps, std::string context,
                std::uint64_t session) {
  // Comes before the session lookup, so the pump is stopped even when the context is no longer
  // known.
  pumps->stop(context, session);  // the pumps' lock alone, before the shell registry's
  auto cluster = k8s_core::find_session(state->sessions, context);
  if (!cluster) return;
  cluster->shells().stop(session);
}

void add_shell_commands(CommandTable& table) {
  const std::string module(kShellCommandsLog);
  auto app = [] { return state<AppState>("state", "AppState"); };
  auto pumps = [] { return state<ShellPumps>("pumps", "ShellPumps"); };
  // The only asynchronous row, since it may wait for a connection. As in the other rows, the
  // descriptors follow the function's parameters in order.
  table.add(async_command("start_shell", module, &start_shell, app(), pumps(), text("context"),
                          strict_record<ShellRequest>("request", "ShellRequest", &shell_request_from_json),
                          channel("channel")));
  table.add(sync_command("write_shell", module, &write_shell, app(), text("context"), u64("session"),
                         text("base64")));
  table.add(sync_command("resize_shell", module, &resize_shell, app(), text("context"), u64("session"), u16("cols"),
                         u16("rows")));
  table.add(sync_command("shell_scrollback", module, &shell_scrollback, app(), text("context"), u64("session")));
  table.add(sync_command("stop_shell", module, &stop_shell, app(), pumps(), text("context"), u64("session")));
}

}  // namespace k8s_app
