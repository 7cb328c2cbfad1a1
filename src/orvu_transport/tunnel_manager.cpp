#include "orvu_transport/tunnel_manager.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "orvu_transport/catalog.hpp"
#include "orvu_transport/error_text.hpp"
#include "platform/log.hpp"

namespace orvu_transport {

namespace rt = platform::runtime;
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

bool same_hop(const SshTarget& a, const SshTarget& b) {
  // std::filesystem::path compares component by component: "a//b" equals "a/b".
  return a.host == b.host && a.port == b.port && a.user == b.user && a.identity_file == b.identity_file;
}

// Waits without a deadline are re-armed after this long; nothing depends on its value.
constexpr auto kIdleRearm = std::chrono::hours(1);

}  // namespace

bool same_bastion(const SshTarget& a, const SshTarget& b) {
  if (!same_hop(a, b) || a.jumps.size() != b.jumps.size()) return false;
  for (std::size_t i = 0; i < a.jumps.size(); ++i)
    if (!same_hop(a.jumps[i], b.jumps[i])) return false;
  return true;
}

TunnelManager::TunnelManager(std::shared_ptr<SshConnector> connector, rt::Executor executor, SupervisorTiming timing)
    : connector_(std::move(connector)), executor_(std::move(executor)), timing_(timing) {}

std::shared_ptr<TunnelManager> tunnel_manager_new(std::shared_ptr<SshConnector> connector, rt::Executor executor) {
  return std::make_shared<TunnelManager>(std::move(connector), std::move(executor));
}

TunnelManager::Entry* TunnelManager::find(const SshTarget& target) {
  auto it = std::find_if(tunnels_.begin(), tunnels_.end(), [&](const Entry& e) { return same_bastion(e.shared->target, target); });
  return it == tunnels_.end() ? nullptr : &*it;
}

const TunnelManager::Entry* TunnelManager::find(const SshTarget& target) const {
  return const_cast<TunnelManager*>(this)->find(target);
}

TunnelLease TunnelManager::acquire_tunnel(const SshTarget& target) {
  const std::uint64_t id = next_lease_.fetch_add(1);
  std::lock_guard lock(mutex_);
  TunnelLease lease;
  lease.target = target;
  lease.id = id;
  if (Entry* entry = find(target)) {
    entry->users += 1;
    entry->shared->users.send(entry->users);
    LOG_DEBUG(kTunnelLogTarget, "Tunnel wird geteilt", {"host", target.host}, {"refcount", entry->users});
    lease.status = entry->shared->status.subscribe();
    lease.credential = entry->shared->credential;
  } else {
    auto shared = std::make_shared<TunnelShared>();
    shared->target = target;
    shared->credential = socks5::Credential::generate();
    shared->status = std::move(rt::watch::channel(TunnelStatus{}).first);
    shared->host_key_signal = std::move(rt::watch::channel(std::uint64_t{0}).first);
    shared->users = std::move(rt::watch::channel(std::size_t{1}).first);
    lease.status = shared->status.subscribe();
    lease.credential = shared->credential;
    rt::spawn_detached(executor_, tunnel_supervisor(shared, connector_, weak_from_this(), timing_), "tunnel supervisor");
    tunnels_.push_back(Entry{std::move(shared), 1});
    LOG_INFO(kTunnelLogTarget, "tunnel coming up", {"host", target.host}, {"user", target.user});
  }
  leases_.emplace_back(id, target);
  return lease;
}

void TunnelManager::remove(std::size_t index) {
  tunnels_[index].shared->stop.cancel();
  LOG_INFO(kTunnelLogTarget, "tunnel torn down", {"host", tunnels_[index].shared->target.host});
  tunnels_.erase(tunnels_.begin() + static_cast<std::ptrdiff_t>(index));
}

void TunnelManager::release_tunnel(std::uint64_t lease_id) {
  std::shared_ptr<TunnelShared> dropped;  // let go after the lock: a last session closes its chain
  std::lock_guard lock(mutex_);
  auto lease = std::find_if(leases_.begin(), leases_.end(), [&](const auto& l) { return l.first == lease_id; });
  if (lease == leases_.end()) return;
  SshTarget target = std::move(lease->second);
  leases_.erase(lease);
  Entry* entry = find(target);
  if (!entry) return;
  entry->users -= 1;
  entry->shared->users.send(entry->users);
  if (entry->users > 0) {
    LOG_DEBUG(kTunnelLogTarget, "tunnel stays", {"host", target.host}, {"refcount", entry->users});
    return;
  }
  {
    std::lock_guard pending(entry->shared->pending_mutex);
    if (entry->shared->pending) {
      // Its key would otherwise never be trusted: the user must still be able to confirm it.
      // The supervisor lets it go once confirmed, taken over or expired.
      LOG_INFO(kTunnelLogTarget, "tunnel kept for its host key", {"host", target.host});
      return;
    }
  }
  dropped = entry->shared;
  remove(static_cast<std::size_t>(entry - tunnels_.data()));
}

bool TunnelManager::retire(const TunnelShared* tunnel) {
  std::shared_ptr<TunnelShared> dropped;
  std::lock_guard lock(mutex_);
  auto it = std::find_if(tunnels_.begin(), tunnels_.end(), [&](const Entry& e) { return e.shared.get() == tunnel; });
  if (it == tunnels_.end()) return true;
  if (it->users > 0) return false;
  dropped = it->shared;
  remove(static_cast<std::size_t>(it - tunnels_.begin()));
  return true;
}

std::optional<TunnelStatus> TunnelManager::tunnel_status_of(const SshTarget& target) const {
  std::lock_guard lock(mutex_);
  const Entry* entry = find(target);
  if (!entry) return std::nullopt;
  return entry->shared->status.borrow();
}

std::optional<std::size_t> TunnelManager::users_of(const SshTarget& target) const {
  std::lock_guard lock(mutex_);
  const Entry* entry = find(target);
  if (!entry) return std::nullopt;
  return entry->users;
}

std::optional<std::string> TunnelManager::last_forward_error(const SshTarget& target) const {
  std::lock_guard lock(mutex_);
  const Entry* entry = find(target);
  if (!entry) return std::nullopt;
  std::lock_guard slot(entry->shared->session_mutex);
  if (!entry->shared->session) return std::nullopt;
  return entry->shared->session->last_forward_error();
}

std::expected<void, TransportError> TunnelManager::confirm_host_key(const SshTarget& target,
                                                                   std::optional<std::string_view> fingerprint) {
  HostKeyOffer offer;
  std::shared_ptr<TunnelShared> tunnel;
  {
    std::lock_guard lock(mutex_);
    Entry* entry = find(target);
    if (!entry) return std::unexpected(TransportError::socks5_start_failed("no tunnel to this bastion"));
    std::lock_guard pending(entry->shared->pending_mutex);
    if (!entry->shared->pending)
      return std::unexpected(TransportError::socks5_start_failed("no host key awaiting confirmation"));
    if (fingerprint && *fingerprint != entry->shared->pending->fingerprint)
      return std::unexpected(TransportError::text(translate("conn.hostKeyChanged", {{"host", entry->shared->pending->host}})));
    // The offer stays: the supervisor clears it when it wakes.
    offer = *entry->shared->pending;
    tunnel = entry->shared;
  }
  // Every lock released: the file is written without holding up the other tunnels.
  if (auto appended = connector_->append_known_host(offer.host, offer.port, offer.key_type, offer.key); !appended)
    return std::unexpected(TransportError::text(error_text(appended.error())));
  // The answered offer must not be shown to whoever comes next: until the supervisor wakes, the
  // status would still say the key is awaited, and a test or connect that takes the tunnel in
  // that moment would fail at once asking for the key again. Whether the supervisor retries for
  // its users or ends the tunnel, connecting is what follows; set before the wake so that its
  // own next status comes after this one.
  tunnel->status.send(TunnelStatus{TunnelStatus::Connecting{}});
  tunnel->host_key_signal.send(tunnel->host_key_signal.borrow() + 1);
  return {};
}

// ---------------------------------------------------------------------------
// The supervisor task.

namespace {

using E = SupervisorEvent;

struct Attempted {
  E::Variant event;
  std::shared_ptr<TunnelSession> session;  // on success
};

rt::Task<Attempted> attempt(std::shared_ptr<TunnelShared> tunnel, std::shared_ptr<SshConnector> connector,
                            std::optional<socks5::Listener> reserved) {
  // Not raced against the stop signal: a hop is never cut off in the middle of its handshake;
  // a stop takes effect at the next wait.
  SshTarget target = tunnel->target;
  auto chain = co_await connector->connect_chain_boxed(std::move(target));
  if (!chain) co_return Attempted{E::AttemptFailed{TransportError(std::move(chain.error()))}, nullptr};
  auto session = std::make_shared<TunnelSession>(std::move(*chain));
  std::shared_ptr<TunnelSession> previous;  // dropped outside the lock; this stops its proxy
  {
    std::lock_guard slot(tunnel->session_mutex);
    previous = std::exchange(tunnel->session, session);
  }
  previous.reset();
  socks5::Credential credential = tunnel->credential;
  std::expected<TunnelEndpoint, TransportError> endpoint = std::unexpected(TransportError::text(""));
  if (reserved) {
    // Each proxy accepts on a duplicate of the reserved socket: the previous session's accept
    // loop may still be winding down on its own descriptor, and one acceptor object must never
    // see operations of two loops at once. The port is the same, since the socket is.
    const int fd = ::dup((*reserved)->native_handle());
    if (fd < 0)
      co_return Attempted{E::AttemptFailed{TransportError::socks5_start_failed(std::strerror(errno))}, nullptr};
    boost::system::error_code ec;
    auto listener = std::make_shared<tcp::acceptor>((*reserved)->get_executor());
    listener->assign(tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      co_return Attempted{E::AttemptFailed{TransportError::socks5_start_failed(ec.message())}, nullptr};
    }
    socks5::Listener offered = std::move(listener);
    endpoint = co_await session->start_proxy_on(std::move(offered), std::move(credential));
  } else {
    endpoint = co_await session->start_proxy(std::move(credential));
  }
  // A failed start keeps the session in the slot until the next success replaces it.
  if (!endpoint) co_return Attempted{E::AttemptFailed{std::move(endpoint.error())}, nullptr};
  const auto& address = endpoint->socks5;
  std::string url = "socks5://" + address.address().to_string() + ":" + std::to_string(address.port());
  co_return Attempted{E::AttemptUp{std::move(url)}, std::move(session)};
}

// 0: the stop signal, 1: the wake-up, 2: the deadline.
rt::Task<std::size_t> wait_first(rt::CancellationToken stop, rt::Wakeup wake, rt::Clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  auto r = co_await (stop.cancelled() || wake.wait() || rt::sleep_until(deadline));
  co_return r.index();
}

}  // namespace

rt::Task<void> tunnel_supervisor(std::shared_ptr<TunnelShared> tunnel, std::shared_ptr<SshConnector> connector,
                                 std::weak_ptr<TunnelManager> manager, SupervisorTiming timing) {
  // One port for every session of the tunnel, so that its proxy_url survives reconnects.
  std::optional<socks5::Listener> reserved;
  {
    boost::system::error_code ec;
    auto listener = std::make_shared<tcp::acceptor>(co_await asio::this_coro::executor);
    const tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), 0);
    listener->open(at.protocol(), ec);
    if (!ec) listener->bind(at, ec);
    if (!ec) listener->listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
      LOG_WARN(kTunnelLogTarget, "could not reserve a local port, falling back to a fresh port per attempt",
               {"error", ec.message()});
    else
      reserved = std::move(listener);
  }

  SupervisorMachine machine(tunnel->target.host, timing);
  std::shared_ptr<TunnelSession> current;  // this supervisor's own reference
  rt::watch::Receiver<std::uint64_t> confirmations;
  rt::watch::Receiver<std::size_t> users;
  rt::Wakeup wake;
  std::size_t users_told = 0;

  SupervisorAction action = machine.resume(E::Start{}, rt::Clock::now());
  while (true) {
    if (action.clear_offer) {
      std::lock_guard pending(tunnel->pending_mutex);
      tunnel->pending.reset();
    }
    if (action.offer) {
      // Listen first, so that no confirmation after the offer is missed.
      wake = rt::Wakeup();
      confirmations = tunnel->host_key_signal.subscribe();
      users = tunnel->users.subscribe();
      confirmations.wake(wake);
      users.wake(wake);
      users_told = static_cast<std::size_t>(-1);
      std::lock_guard pending(tunnel->pending_mutex);
      tunnel->pending = *action.offer;
    }
    if (action.publish) tunnel->status.send(*action.publish);
    if (action.drop_session) current.reset();

    std::optional<E::Variant> event;
    switch (action.kind) {
      case SupervisorAction::Kind::End: {
        // The tunnel is over (torn down, retired or given up): no connection may go on through
        // it, and its servers must see their sessions end now.
        std::shared_ptr<TunnelSession> last;
        {
          std::lock_guard slot(tunnel->session_mutex);
          last = tunnel->session;
        }
        if (last) last->disconnect();
        if (current && current != last) current->disconnect();
        co_return;
      }
      case SupervisorAction::Kind::Retire: {
        auto owner = manager.lock();
        event = E::Retired{owner ? owner->retire(tunnel.get()) : true};
        break;
      }
      case SupervisorAction::Kind::Attempt: {
        if (tunnel->stop.is_cancelled()) {
          event = E::Stopped{};
          break;
        }
        auto shared = tunnel;
        auto via = connector;
        auto listener = reserved;
        Attempted result = co_await attempt(std::move(shared), std::move(via), std::move(listener));
        current = std::move(result.session);
        event = std::move(result.event);
        break;
      }
      case SupervisorAction::Kind::Wait: {
        while (!event) {
          if (action.wait_for == SupervisorAction::WaitFor::HostKey) {
            // Users first: a confirmation right after the last lease went finds the tunnel
            // already without users, so it ends instead of reconnecting for nobody.
            if (std::size_t n = users.borrow(); n != users_told) {
              users_told = n;
              event = E::Users{n};
              break;
            }
            if (confirmations.try_changed()) {
              event = E::HostKeyConfirmed{};
              break;
            }
          }
          const auto deadline = action.until.value_or(rt::Clock::now() + kIdleRearm);
          auto stop = tunnel->stop;
          auto woken = action.wait_for == SupervisorAction::WaitFor::HostKey ? wake : rt::Wakeup();
          const std::size_t first = co_await wait_first(std::move(stop), std::move(woken), deadline);
          if (first == 0) {
            event = E::Stopped{};
          } else if (first == 2 && action.until) {
            if (action.wait_for == SupervisorAction::WaitFor::Health)
              event = E::HealthChecked{current && current->is_alive()};
            else
              event = E::Elapsed{};
          }
        }
        break;
      }
    }
    action = machine.resume(*event, rt::Clock::now());
  }
}

}  // namespace orvu_transport
