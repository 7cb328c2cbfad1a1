#include "orvu_transport/ssh_auth.hpp"

#include "orvu_transport/path_text.hpp"
#include "platform/blocking.hpp"
#include "platform/log.hpp"
#include "platform/ssh/agent.hpp"
#include "platform/ssh/key.hpp"

namespace orvu_transport {

namespace ssh = platform::ssh;
namespace creds = platform::creds;
using platform::runtime::Task;

namespace {

// libssh's or the OS's description of a failure; the key when there is none.
std::string failure_text(const platform::Error& e) { return e.detail.empty() ? e.key : e.detail; }

std::unexpected<SshError> error(SshError::Variant v) { return std::unexpected(SshError{std::move(v)}); }

Task<std::expected<void, SshError>> with_key_file(ssh::Session& session, const SshTarget& hop,
                                                  std::filesystem::path path) {
  // The store's calls block on D-Bus (a keyring may have to start or unlock): not on a worker.
  // (A named lambda: GCC 12 destroys a capturing temporary inside a co_await expression twice.)
  auto lookup = [path] { return stored_passphrase(path); };
  auto passphrase = co_await platform::run_blocking(std::move(lookup));
  auto key = ssh::read_key_file(path, passphrase ? passphrase->copy() : std::string());
  passphrase.reset();
  if (!key) {
    if (key.error().key == ssh::kErrKeyEncrypted) co_return error(SshError::PassphraseRequired{path});
    co_return error(SshError::KeyUnreadable{path, failure_text(key.error())});
  }
  auto r = co_await session.authenticate(std::move(*key));
  if (r) co_return std::expected<void, SshError>{};
  if (r.error().key == ssh::kErrAuthRefused)
    co_return error(SshError::AuthFailed{hop.host, std::string(kTriedKeyPrefix) + path_text(path)});
  co_return error(SshError::Connect{failure_text(r.error())});
}

// The agent's part of a login ends by the login's time limit: an agent that accepts the
// connection and then stays silent must not hold the attempt.
template <class T>
Task<platform::Result<T>> within_login_limit(const ssh::Session& session, Task<platform::Result<T>> exchange) {
  auto left = session.login_time_left();
  auto timed = co_await platform::runtime::timeout(left, std::move(exchange));
  if (!timed) co_return platform::fail(ssh::kErrNoAgent, {}, std::string(kAgentSilent));
  co_return std::move(*timed);
}

Task<std::expected<void, SshError>> with_agent(ssh::Session& session, const SshTarget& hop) {
  auto agent = co_await within_login_limit(session, ssh::AgentConnection::connect());
  if (!agent) co_return error(SshError::NoAgent{failure_text(agent.error())});
  auto ids = co_await within_login_limit(session, agent->identities());
  if (!ids) {
    agent->close();
    co_return error(SshError::NoAgent{failure_text(ids.error())});
  }
  if (ids->empty()) {
    agent->close();
    co_return error(SshError::AuthFailed{hop.host, std::string(kTriedAgentEmpty)});
  }
  for (const auto& id : *ids) {
    if (id.certificate) continue;
    auto r = co_await session.authenticate_with_agent(*agent, id);
    if (r) {
      agent->close();
      co_return std::expected<void, SshError>{};
    }
    const auto& e = r.error();
    if (e.key == ssh::kErrAuthRefused) continue;
    if (e.key == ssh::kErrAuthFailed) {
      // The agent would not sign, or the attempt broke off for this key: the next may do.
      LOG_DEBUG(kSshLogTarget, "key from the agent was rejected", {"error", failure_text(e)});
      continue;
    }
    // The session itself is gone or out of time: no further key can be offered on it.
    agent->close();
    co_return error(SshError::Connect{failure_text(e)});
  }
  agent->close();
  co_return error(SshError::AuthFailed{hop.host, std::string(kTriedAgent)});
}

}  // namespace

std::optional<creds::Entry> ssh_credential_entry(const std::filesystem::path& path) {
  return creds::entry(kPassphraseService, path_text(path));
}

std::optional<creds::Secret> stored_passphrase(const std::filesystem::path& path) {
  auto account = path_text(path);
  auto look = [&](std::string_view service) -> std::optional<creds::Secret> {
    auto e = creds::entry(service, account);
    if (!e) return std::nullopt;
    auto secret = creds::read(*e);
    // A store that cannot be asked is no passphrase here: the key's own error says the rest.
    if (!secret || !*secret) return std::nullopt;
    return std::move(**secret);
  };
  if (auto s = look(kPassphraseService)) return s;
  for (auto service : kOlderPassphraseServices)
    if (auto s = look(service)) return s;
  return std::nullopt;
}

Task<std::expected<void, SshError>> authenticate(ssh::Session& session, const SshTarget& hop) {
  if (hop.identity_file) co_return co_await with_key_file(session, hop, *hop.identity_file);
  co_return co_await with_agent(session, hop);
}

bool ssh_key_needs_passphrase(const std::filesystem::path& path) {
  auto key = ssh::read_key_file(path);
  return !key && key.error().key == ssh::kErrKeyEncrypted;
}

std::expected<void, std::string> store_ssh_passphrase(const std::filesystem::path& path, std::string_view passphrase) {
  auto entry = ssh_credential_entry(path);
  if (!entry) return std::unexpected(to_text(SshError{SshError::KeyUnreadable{path, std::string(kKeyringUnavailable)}}));
  auto written = creds::write(*entry, passphrase);
  if (!written) return std::unexpected(to_text(SshError{SshError::KeyUnreadable{path, creds::store_text(written.error())}}));
  return {};
}

}  // namespace orvu_transport
