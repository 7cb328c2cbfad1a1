#pragma once
// --serve: the shell on a loopback HTTP + WebSocket server. The interface's
// files and the command bridge (one WebSocket per page) are served on
// 127.0.0.1 only, under the exact Host; the bridge also needs a per-launch
// token and the exact Origin, so neither another site in the user's browser
// nor another name that resolves to the loopback address (DNS rebinding)
// reaches it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/shell/shell.hpp"

namespace boost::asio {
class io_context;
}

namespace platform::shell {

// The default port: fixed, so the page's origin (and with it the page's local
// storage) is the same after a restart; outside Linux's ephemeral range
// (32768-60999), so no outgoing connection holds it, and away from the ports
// development servers take by habit (3000, 5173, 8000, 8080, 9000, ...).
inline constexpr std::uint16_t kDefaultServePort = 24817;
static_assert(kDefaultServePort < 32768 || kDefaultServePort > 60999, "the default port must not be ephemeral");

// The token travels to a re-executed process in this variable (never on the
// command line, which other users may read); the new process takes it out of
// its environment at once.
inline constexpr const char* kTokenEnv = "ORVU_SERVE_TOKEN";

// 256 bits as 64 hex digits.
inline constexpr std::size_t kTokenHexLength = 64;

// The largest HTTP request head and body the server reads; the page sends no
// bodies (everything goes over the bridge).
inline constexpr std::size_t kMaxRequestHeadBytes = 16 * 1024;
inline constexpr std::size_t kMaxRequestBodyBytes = 16 * 1024;
// Connections that have not become the bridge yet (page loads, idle
// keep-alive ones); more are closed at once so they cannot exhaust the
// process's descriptors.
inline constexpr std::size_t kMaxHttpSessions = 64;

struct ServeOptions {
  std::uint16_t port = kDefaultServePort;  // 0: any free port
  std::string token;                       // empty: a fresh random token
  // The program's arguments, replayed on restart with the bound port.
  std::vector<std::string> argv;
};

// A token from the environment (kTokenEnv), if it has the right form; the
// variable is removed either way.
std::optional<std::string> take_inherited_token();

// Serves until the process is asked to exit (SIGINT, SIGTERM, the process
// plugin); prints the page's address with its token (in the fragment) as one
// line on standard output once listening. Returns the exit code: 0 after a normal stop, 1
// when the port cannot be bound.
int run_serve(boost::asio::io_context& io, Shell& shell, ServeOptions options);

}  // namespace platform::shell
