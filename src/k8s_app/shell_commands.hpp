#pragma once
// The shell commands: start_shell opens a shell in a container and streams
// it to the page's Channel ({"kind": "output", "base64"} and {"kind":
// "status", "status"} messages), write_shell and resize_shell carry
// keystrokes and terminal sizes, shell_scrollback answers what a shell wrote
// so far, stop_shell ends a shell and its stream. Shell bytes cross the
// command boundary as standard base64 with padding. Keystrokes and output
// are never logged.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "k8s_app/command_table.hpp"
#include "k8s_app/pumps.hpp"
#include "k8s_core/app_state.hpp"
#include "k8s_core/shell.hpp"
#include "platform/channels.hpp"
#include "platform/error.hpp"
#include "platform/runtime.hpp"
#include "platform/shell/shell.hpp"

namespace k8s_app {

inline constexpr std::string_view kShellCommandsLog = "k8s_app_lib::shell";

// The "request" of start_shell: an object ({"namespace", "pod", "container",
// "command", "cols", "rows"}; unknown keys ignored) or an array of those six
// values in that order (missing trailing values take their defaults).
// "namespace" and "pod" are required; "container" may be null; "command",
// "cols" and "rows" may be absent but not null; a size is 0 to 65,535.
platform::Result<k8s_core::ShellRequest> shell_request_from_json(const boost::json::value& v);

// The keystroke decoder: tab, line feed, form feed, carriage return, space
// and "=" are removed wherever they stand; the rest must be of the standard
// base64 alphabet. A last group of two or three values gives one or two
// bytes, a lone last value one byte (its six bits, then two zero bits).
// None for any other character.
std::optional<std::string> decode_shell_input(std::string_view text);

// Forwards a shell's output and status to the Channel, picking at random
// between the two when both have something. Ends when a send fails (the page
// is gone), when aborted, or when the shell is released: then the newest
// status not sent yet goes out first. A viewer that fell more than 64 chunks
// behind continues with the oldest chunk still held (WARN "shell output
// lagged" {missed}); nothing is resent.
platform::runtime::Task<void> shell_pump(platform::shell::Channel channel,
                                         platform::runtime::broadcast::Receiver<k8s_core::ShellChunk> output,
                                         platform::runtime::watch::Receiver<k8s_core::ShellStatus> status);

// {"session": id, "status": {"state": "connecting"}}; the connect's error text.
boost::asio::awaitable<platform::Result<boost::json::value>> start_shell(std::shared_ptr<k8s_core::AppState> state,
                                                                         std::shared_ptr<ShellPumps> pumps,
                                                                         std::string context,
                                                                         k8s_core::ShellRequest request,
                                                                         platform::shell::Channel channel);
// "ipc.inputUndecodable" (before the context is looked at), then
// "error.unknownContext" {context}; an unknown id is no error.
platform::Result<void> write_shell(std::shared_ptr<k8s_core::AppState> state, std::string context,
                                   std::uint64_t session, std::string base64);
void resize_shell(std::shared_ptr<k8s_core::AppState> state, std::string context, std::uint64_t session,
                  std::uint16_t cols, std::uint16_t rows);
// Base64 text ("" before any output); null for an unknown context or id.
std::optional<std::string> shell_scrollback(std::shared_ptr<k8s_core::AppState> state, std::string context,
                                            std::uint64_t session);
// The pump goes first, then the shell; null always.
void stop_shell(std::shared_ptr<k8s_core::AppState> state, std::shared_ptr<ShellPumps> pumps, std::string context,
                std::uint64_t session);

void add_shell_commands(CommandTable& table);

}  // namespace k8s_app
