#include "platform/ssh/agent.hpp"

#include <cstdlib>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include "platform/crypto.hpp"

namespace platform::ssh {

namespace asio = boost::asio;
using runtime::use_task;

struct AgentConnection::State {
  explicit State(runtime::Executor ex) : socket(ex) {}
  asio::local::stream_protocol::socket socket;
};

void put_u32(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

void put_string(std::string& out, std::string_view s) {
  put_u32(out, static_cast<std::uint32_t>(s.size()));
  out.append(s);
}

std::uint32_t get_u32(const char* p) {
  auto u = reinterpret_cast<const unsigned char*>(p);
  return (std::uint32_t(u[0]) << 24) | (std::uint32_t(u[1]) << 16) | (std::uint32_t(u[2]) << 8) | u[3];
}

std::optional<std::string_view> take_string(std::string_view& in) {
  if (in.size() < 4) return std::nullopt;
  auto len = get_u32(in.data());
  if (len > in.size() - 4) return std::nullopt;
  auto s = in.substr(4, len);
  in.remove_prefix(4 + len);
  return s;
}

std::string AgentIdentity::base64() const { return crypto::base64_encode(blob); }

Result<std::vector<AgentIdentity>> parse_agent_identities(std::string_view answer) {
  if (answer.empty()) return fail(kErrNoAgent, {}, "the agent sent an empty answer");
  auto type = static_cast<unsigned char>(answer[0]);
  if (type == kAgentFailure) return fail(kErrNoAgent, {}, "the agent refused to list its keys");
  if (type != kAgentIdentitiesAnswer)
    return fail(kErrNoAgent, {}, "unexpected answer " + std::to_string(type) + " to the key list request");
  answer.remove_prefix(1);
  if (answer.size() < 4) return fail(kErrNoAgent, {}, "the key list is cut short");
  auto count = get_u32(answer.data());
  answer.remove_prefix(4);
  std::vector<AgentIdentity> out;
  for (std::uint32_t i = 0; i < count; ++i) {
    auto blob = take_string(answer);
    auto comment = blob ? take_string(answer) : std::nullopt;
    if (!blob || !comment) return fail(kErrNoAgent, {}, "the key list is cut short");
    std::string_view b = *blob;
    auto name = take_string(b);
    if (!name || name->empty()) return fail(kErrNoAgent, {}, "a key in the list has no type");
    AgentIdentity id;
    id.blob = std::string(*blob);
    id.type = std::string(*name);
    id.comment = std::string(*comment);
    id.certificate = id.type.ends_with("-cert-v01@openssh.com");
    out.push_back(std::move(id));
  }
  return out;
}

Task<Result<AgentConnection>> AgentConnection::connect() {
  const char* path = std::getenv("SSH_AUTH_SOCK");
  if (!path || !*path) co_return fail(kErrNoAgent, {}, "SSH_AUTH_SOCK is not set");
  co_return co_await connect(std::string(path));
}

Task<Result<AgentConnection>> AgentConnection::connect(std::string socket_path) {
  auto ex = co_await asio::this_coro::executor;
  auto state = std::make_shared<State>(ex);
  auto [ec] = co_await state->socket.async_connect(asio::local::stream_protocol::endpoint(socket_path),
                                                   asio::as_tuple(use_task));
  if (ec) co_return fail(kErrNoAgent, {}, ec.message());
  AgentConnection c;
  c.state_ = std::move(state);
  co_return c;
}

Task<Result<std::string>> AgentConnection::request(std::string message) {
  if (!state_) co_return fail(kErrNoAgent, {}, "the agent connection is closed");
  std::string framed;
  put_string(framed, message);
  auto [wec, wn] = co_await asio::async_write(state_->socket, asio::buffer(framed), asio::as_tuple(use_task));
  if (wec) co_return fail(kErrNoAgent, {}, wec.message());
  char head[4];
  auto [hec, hn] = co_await asio::async_read(state_->socket, asio::buffer(head), asio::as_tuple(use_task));
  if (hec) co_return fail(kErrNoAgent, {}, hec == asio::error::eof ? "the agent closed the connection" : hec.message());
  auto len = get_u32(head);
  if (len > kAgentMaxMessage) co_return fail(kErrNoAgent, {}, "the agent's answer is too long");
  std::string answer(len, '\0');
  auto [bec, bn] = co_await asio::async_read(state_->socket, asio::buffer(answer), asio::as_tuple(use_task));
  if (bec)
    co_return fail(kErrNoAgent, {},
                   bec == asio::error::eof ? "the agent closed the connection in the middle of its answer" : bec.message());
  co_return answer;
}

Task<Result<std::vector<AgentIdentity>>> AgentConnection::identities() {
  auto answer = co_await request(std::string(1, static_cast<char>(kAgentRequestIdentities)));
  if (!answer) co_return std::unexpected(answer.error());
  co_return parse_agent_identities(*answer);
}

void AgentConnection::close() {
  if (!state_) return;
  boost::system::error_code ec;
  state_->socket.close(ec);
  state_.reset();
}

}  // namespace platform::ssh
