#pragma once
// A client of the SSH agent protocol over the agent's Unix socket (SSH_AUTH_SOCK).
//
// We list the agent's identities ourselves instead of leaving the loop to libssh: libssh's agent
// login tries every identity on its own and can tell neither "the agent has no keys" from "the
// server refused them all" nor skip certificates. Session::authenticate_with_agent then lets one
// chosen identity sign one publickey attempt, through this connection.
#include <memory>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "platform/runtime.hpp"

namespace platform::ssh {

using runtime::Task;

// No agent to talk to: SSH_AUTH_SOCK unset or empty, the socket unreachable (detail: the OS's
// text), or its answer broken off or malformed (detail says which).
inline constexpr const char* kErrNoAgent = "ssh.noAgent";

// The largest answer taken from an agent; the protocol's own implementations cap it the same way.
inline constexpr std::size_t kAgentMaxMessage = 256 * 1024;

struct AgentIdentity {
  std::string blob;     // the public key's (or certificate's) wire encoding
  std::string type;     // SSH type name read from the blob
  std::string comment;  // as the agent has it (usually the key file's path)
  bool certificate = false;
  std::string base64() const;  // the key text as `ssh-add -L` prints it
};

class AgentConnection {
 public:
  AgentConnection() = default;
  // The agent named by SSH_AUTH_SOCK.
  static Task<Result<AgentConnection>> connect();
  static Task<Result<AgentConnection>> connect(std::string socket_path);

  // The agent's identities in its own order.
  Task<Result<std::vector<AgentIdentity>>> identities();
  // One request (the message without its length) and the agent's answer to it.
  Task<Result<std::string>> request(std::string message);

  void close();
  explicit operator bool() const { return state_ != nullptr; }

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Parses an identities answer (without its length); an error names what is malformed.
Result<std::vector<AgentIdentity>> parse_agent_identities(std::string_view answer);

// Agent protocol message numbers used here.
inline constexpr unsigned char kAgentFailure = 5;
inline constexpr unsigned char kAgentRequestIdentities = 11;
inline constexpr unsigned char kAgentIdentitiesAnswer = 12;
inline constexpr unsigned char kAgentSignRequest = 13;

// Wire helpers shared with the session's side of the agent conversation.
void put_u32(std::string& out, std::uint32_t v);
void put_string(std::string& out, std::string_view s);
std::uint32_t get_u32(const char* p);
// Takes one length-prefixed string off the front of `in`; nothing when it is cut short.
std::optional<std::string_view> take_string(std::string_view& in);

}  // namespace platform::ssh
