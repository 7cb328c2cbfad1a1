/*
 * Connects SSH sessions hop by hop, each behind the one before, and opens forwarding channels on
 * them. connect_chain turns a target and its jumps into one ordered list and grows the chain along
 * it; SshConnector runs that as a separate task with its own store and limits.
 * open_forward_channel leaves the outcome of each open in the session, where the text is read and
 * replaced under a mutex.
 */
#include "orvu_transport/ssh_chain.hpp"

#include <boost/asio/this_coro.hpp>

#include "orvu_transport/composite_messages.hpp"

namespace orvu_transport {

namespace ssh = platform::ssh;
namespace rt = platform::runtime;

// Returns a copy made under the lock, so the caller's text stays valid when a later open replaces
// the stored one.
std::optional<std::string> SshSession::last_forward_error() const {
  std::lock_guard lock(forward_error_mu_);
  return last_forward_error_;
}

void SshSession::set_last_forward_error(std::optional<std::string> text) {
  std::lock_guard lock(forward_error_mu_);
  last_forward_error_ = std::move(text);
}

bool is_loopback_host(std::string_view host) {
  return host == "localhost" || host.starts_with("127.") || host == "::1";
}

rt::Task<platform::Result<ssh::Channel>> open_forward_channel(SshSession& session, std::string host,
                                                              std::uint16_t port) {
  auto channel = co_await session.session().open_direct_tcpip(host, port);
  if (channel) {
    session.set_last_forward_error(std::nullopt);
    co_return std::move(*channel);
  }
  // libssh's own words for the refusal (or for the session's end), inside our explanation.
  const auto& e = channel.error();
  const std::string& library_text = e.detail.empty() ? e.key : e.detail;
  auto explanation = forward_failure_text(session.host(), host, port, library_text,
                                          is_loopback_host(host) ? ForwardTarget::Loopback : ForwardTarget::Other);
  // Stores a copy. This has to come before the move below, which gives the text away to the
  // returned error.
  session.set_last_forward_error(explanation);
  co_return platform::fail(kErrForwardFailed, {{"host", host}, {"port", std::to_string(port)}}, std::move(explanation));
}

rt::Task<std::expected<SessionChain, SshError>> connect_chain(SshTarget target, std::shared_ptr<KnownHosts> known_hosts,
                                                             ssh::Options limits) {
  // Jumps a, b and target t become the list a, b, t, so the last session of a finished chain is
  // the target's own.
  std::vector<SshTarget> hops = std::move(target.jumps);
  target.jumps.clear();
  hops.push_back(std::move(target));
  SessionChain chain;
  for (auto& hop : hops) {
    // Null for the first hop. The pointer leads into an SshSession held by shared_ptr, so it stays
    // valid when push_back moves the vector's elements.
    ssh::Session* previous = chain.sessions.empty() ? nullptr : &chain.sessions.back()->session();
    std::string via = chain.sessions.empty() ? std::string() : chain.sessions.back()->host();
    // Copied now because `hop` is moved from in the next call.
    std::string host = hop.host;
    // Named arguments: GCC 12 destroys a temporary class-type argument of a coroutine call
    // inside a co_await twice.
    auto established = co_await establish_ssh_session(std::move(hop), known_hosts, previous, via, limits);
    // A failure drops `chain`, and with it every session opened so far.
    if (!established) co_return std::unexpected(std::move(established.error()));
    chain.sessions.push_back(std::make_shared<SshSession>(std::move(*established), std::move(host)));
  }
  co_return chain;
}

rt::Task<std::expected<SessionChain, SshError>> SshConnector::connect_chain_boxed(SshTarget target) {
  auto ex = co_await boost::asio::this_coro::executor;
  // The spawned coroutine owns the target and its own copies of the store pointer and the limits,
  // so it does not refer back to this connector.
  auto handle = rt::spawn(ex, connect_chain(std::move(target), known_hosts_, limits_), "ssh chain");
  auto joined = co_await handle.join();
  // A join error means the task gave no result, and becomes Connect. A failing hop's error arrives
  // inside `*joined` and is passed on as it is.
  if (!joined) co_return std::unexpected(SshError{SshError::Connect{joined.error().describe()}});
  co_return std::move(*joined);
}

platform::Result<void> SshConnector::append_known_host(std::string_view host, std::uint16_t port,
                                                       std::string_view key_type, std::string_view key) {
  return known_hosts_->append(host, port, key_type, key);
}

}  // namespace orvu_transport
