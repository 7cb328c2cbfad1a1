/*
 * Opens and logs in one SSH hop. The options are built from the target, the store and the given
 * limits, then the session is connected either directly or through the previous hop's session, and
 * finally authenticated. The host-key callback can answer the handshake only with true or false,
 * so it leaves its SshError in a shared cell that the connecting coroutine reads once the attempt
 * has failed. Each step's failure returns at once as an unexpected value.
 */
#include "orvu_transport/ssh_hop.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include "orvu_transport/ssh_auth.hpp"
#include "platform/log.hpp"

namespace orvu_transport {

namespace ssh = platform::ssh;

// For known types {"ssh-rsa"} the result starts "rsa-sha2-512,rsa-sha2-256,ssh-ed25519" and the
// two RSA names do not appear again at the end.
std::string host_key_algorithms(const std::vector<std::string>& known_types) {
  std::vector<std::string> order;
  // The first occurrence fixes the position, so known types must be added before the defaults;
  // empty names are dropped.
  auto add = [&](const std::string& a) {
    if (!a.empty() && std::find(order.begin(), order.end(), a) == order.end()) order.push_back(a);
  };
  for (const auto& t : known_types) {
    // "ssh-rsa" names the key's type, while the same key signs under the SHA-2 names, so those are
    // what must be preferred.
    if (t == "ssh-rsa") {
      add("rsa-sha2-512");
      add("rsa-sha2-256");
    } else {
      add(t);
    }
  }
  std::string_view defaults = kDefaultHostKeyAlgorithms;
  while (!defaults.empty()) {
    auto comma = defaults.find(',');
    add(std::string(defaults.substr(0, comma)));
    // Without a last comma, npos + 1 would wrap to 0, remove nothing and loop forever; the whole
    // rest is removed instead.
    defaults.remove_prefix(comma == std::string_view::npos ? defaults.size() : comma + 1);
  }
  std::string out;
  for (const auto& a : order) out += (out.empty() ? "" : ",") + a;
  return out;
}

// Starts from a copy of the limits and overwrites what belongs to the hop, so a host, port or user
// set in the limits has no effect.
ssh::Options client_options(const SshTarget& hop, const KnownHosts& store, const ssh::Options& limits) {
  ssh::Options o = limits;
  o.host = hop.host;
  o.port = hop.port;
  o.user = hop.user;
  // libssh reads no known-hosts file itself (it would to order the algorithms): the store decides.
  o.known_hosts = "/dev/null";
  o.ssh_dir = "/dev/null";
  o.hostkey_algorithms = host_key_algorithms(store.key_types(hop.host, hop.port));
  // An absent value keeps the interval from the limits; 0 is present and is passed on as zero
  // seconds.
  if (hop.keepalive_seconds) o.keepalive_interval = std::chrono::seconds(*hop.keepalive_seconds);
  return o;
}

namespace {

// The host-key check of one attempt and the problem it recorded (filled on the session's strand,
// read after the handshake).
struct CheckedHandshake {
  struct Cell {
    std::mutex mu;
    std::optional<SshError> problem;
  };
  // Shared with the callback, which holds its own reference, so the cell lives as long as either
  // side needs it.
  std::shared_ptr<Cell> cell = std::make_shared<Cell>();

  // Captures copies of host and port, so the callback does not depend on the lifetime of `hop`. It
  // returns true to accept the key.
  ssh::HostKeyCheck check(std::shared_ptr<KnownHosts> store, const SshTarget& hop) const {
    return [store, cell = cell, host = hop.host, port = hop.port](const ssh::HostKey& key) {
      auto problem = store->verify(host, port, OfferedHostKey{key.type, key.base64, key.fingerprint});
      if (!problem) return true;
      std::lock_guard lock(cell->mu);  // the store's lock is released by now
      cell->problem = std::move(problem);
      return false;
    };
  }
  std::optional<SshError> take_problem() const {
    std::lock_guard lock(cell->mu);
    // The exchange leaves the cell empty; a plain move would leave an optional that still counts
    // as holding a problem.
    return std::exchange(cell->problem, std::nullopt);
  }
};

std::string failure_text(const platform::Error& e) { return e.detail.empty() ? e.key : e.detail; }

}  // namespace

platform::runtime::Task<std::expected<ssh::Session, SshError>> connect_first_hop(SshTarget hop,
                                                                               std::shared_ptr<KnownHosts> store,
                                                                               ssh::Options limits) {
  CheckedHandshake handshake;
  auto options = client_options(hop, *store, limits);
  auto session = co_await ssh::Session::connect(std::move(options), handshake.check(store, hop));
  if (session) co_return std::move(*session);
  // A refused key also makes the connect fail, so the recorded problem is looked at first;
  // otherwise the reason would be lost behind a general connection error.
  if (auto problem = handshake.take_problem()) co_return std::unexpected(std::move(*problem));
  co_return std::unexpected(SshError{SshError::Connect{failure_text(session.error())}});
}

namespace {

// Transport and handshake of a hop behind `previous` (a direct-tcpip channel of its session).
platform::runtime::Task<std::expected<ssh::Session, SshError>> connect_behind(SshTarget hop,
                                                                            std::shared_ptr<KnownHosts> store,
                                                                            ssh::Session& previous, std::string via,
                                                                            ssh::Options limits) {
  CheckedHandshake handshake;
  auto options = client_options(hop, *store, limits);
  auto through = co_await ssh::Session::connect_through(previous, std::move(options), handshake.check(store, hop));
  if (through) co_return std::move(*through);
  if (auto problem = handshake.take_problem()) co_return std::unexpected(std::move(*problem));
  co_return std::unexpected(SshError{SshError::Jump{hop.host, std::move(via), failure_text(through.error())}});
}

}  // namespace

platform::runtime::Task<std::expected<ssh::Session, SshError>> establish_ssh_session(
    SshTarget hop, std::shared_ptr<KnownHosts> store, ssh::Session* previous, std::string via,
    ssh::Options limits) {
  // `hop` and `via` are passed as copies because the login and the log line below still use them.
  auto connecting = previous ? connect_behind(hop, store, *previous, via, limits) : connect_first_hop(hop, store, limits);
  auto session = co_await std::move(connecting);
  if (!session) co_return std::unexpected(std::move(session.error()));
  auto login = co_await authenticate(*session, hop);
  // Returning here destroys the local session, so a caller receives only sessions that have logged
  // in.
  if (!login) co_return std::unexpected(std::move(login.error()));
  LOG_INFO(kSshLogTarget, "SSH session established", {"host", hop.host}, {"user", hop.user},
           {"via", previous ? via : std::string("-")});
  co_return std::move(*session);
}

}  // namespace orvu_transport
