#include "orvu_transport/ssh_hop.hpp"

#include <algorithm>
#include <mutex>

namespace orvu_transport {

namespace ssh = platform::ssh;

std::string host_key_algorithms(const std::vector<std::string>& known_types) {
  std::vector<std::string> order;
  auto add = [&](const std::string& a) {
    if (!a.empty() && std::find(order.begin(), order.end(), a) == order.end()) order.push_back(a);
  };
  for (const auto& t : known_types) {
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
    defaults.remove_prefix(comma == std::string_view::npos ? defaults.size() : comma + 1);
  }
  std::string out;
  for (const auto& a : order) out += (out.empty() ? "" : ",") + a;
  return out;
}

ssh::Options client_options(const SshTarget& hop, const KnownHosts& store, const ssh::Options& limits) {
  ssh::Options o = limits;
  o.host = hop.host;
  o.port = hop.port;
  o.user = hop.user;
  // libssh reads no known-hosts file itself (it would to order the algorithms): the store decides.
  o.known_hosts = "/dev/null";
  o.ssh_dir = "/dev/null";
  o.hostkey_algorithms = host_key_algorithms(store.key_types(hop.host, hop.port));
  if (hop.keepalive_seconds) o.keepalive_interval = std::chrono::seconds(*hop.keepalive_seconds);
  return o;
}

platform::runtime::Task<std::expected<ssh::Session, SshError>> connect_first_hop(SshTarget hop,
                                                                               std::shared_ptr<KnownHosts> store,
                                                                               ssh::Options limits) {
  // The problem the check recorded; filled on the session's strand, read after the attempt.
  struct Cell {
    std::mutex mu;
    std::optional<SshError> problem;
  };
  auto cell = std::make_shared<Cell>();
  auto check = [store, cell, host = hop.host, port = hop.port](const ssh::HostKey& key) {
    auto problem = store->verify(host, port, OfferedHostKey{key.type, key.base64, key.fingerprint});
    if (!problem) return true;
    std::lock_guard lock(cell->mu);  // the store's lock is released by now
    cell->problem = std::move(problem);
    return false;
  };
  auto options = client_options(hop, *store, limits);
  auto session = co_await ssh::Session::connect(std::move(options), std::move(check));
  if (session) co_return std::move(*session);
  {
    std::lock_guard lock(cell->mu);
    if (cell->problem) co_return std::unexpected(std::move(*cell->problem));
  }
  const auto& e = session.error();
  co_return std::unexpected(SshError{SshError::Connect{e.detail.empty() ? e.key : e.detail}});
}

}  // namespace orvu_transport
