#pragma once
// The decisions of a tunnel's supervisor, free of I/O: what to do after each thing that
// happened (an attempt's outcome, a wait that ended, a stop, a confirmed host key, the users
// coming and going), and what to publish. The supervisor task (tunnel_manager.cpp) carries the
// actions out; tests drive this with a made-up clock.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "orvu_transport/transport_error.hpp"
#include "orvu_transport/tunnel_status.hpp"

namespace orvu_transport {

// A host key waiting for the user's confirmation, as it will be written to the known-hosts
// file; the fingerprint is what the user was shown.
struct HostKeyOffer {
  std::string host;
  std::uint16_t port = 22;
  std::string key_type;
  std::string key;
  std::string fingerprint;
  bool operator==(const HostKeyOffer&) const = default;
};

struct SupervisorTiming {
  using Duration = std::chrono::steady_clock::duration;
  // How often a tunnel that is up checks that its bastion session still runs: a dropped session
  // is noticed within this time, cheap enough to run for every tunnel.
  Duration health_interval = std::chrono::seconds(5);
  // The first wait after a failure; it doubles after every failed attempt.
  Duration first_delay = std::chrono::seconds(1);
  // The longest wait between attempts: an unreachable bastion is retried twice a minute.
  Duration max_delay = std::chrono::seconds(30);
  // How long a tunnel whose users all left keeps waiting for its unknown host key to be
  // confirmed: long enough to read the fingerprint and compare it, short enough that an
  // abandoned offer does not keep a supervisor around for the rest of the run.
  Duration parked_offer_lifetime = std::chrono::minutes(10);
};

struct SupervisorEvent {
  using TimePoint = std::chrono::steady_clock::time_point;
  struct Start {};
  // The chain connected and its proxy listens.
  struct AttemptUp {
    std::string proxy_url;
  };
  struct AttemptFailed {
    TransportError error;
  };
  // The proxy answered with an endpoint that is no SOCKS5 proxy; `debug` describes it.
  struct UnexpectedEndpoint {
    std::string debug;
  };
  // The wait's deadline passed (back-off, or a parked offer's lifetime).
  struct Elapsed {};
  // The health interval passed; whether the bastion's session still runs.
  struct HealthChecked {
    bool alive = true;
  };
  struct Stopped {};
  struct HostKeyConfirmed {};
  // The number of leases on the tunnel changed.
  struct Users {
    std::size_t count = 0;
  };
  // The manager's answer to Retire: whether it let the tunnel go (false: users came back).
  struct Retired {
    bool removed = true;
  };
  using Variant = std::variant<Start, AttemptUp, AttemptFailed, UnexpectedEndpoint, Elapsed, HealthChecked, Stopped,
                               HostKeyConfirmed, Users, Retired>;
};

struct SupervisorAction {
  using TimePoint = std::chrono::steady_clock::time_point;
  enum class Kind : std::uint8_t {
    Attempt,  // connect the chain and start the proxy, then report AttemptUp/AttemptFailed
    Wait,     // wait for a stop, the deadline, and in HostKey waits for a confirmation and the users
    Retire,   // ask the manager to drop the tunnel if it still has no users; report Retired
    End,      // the supervisor ends
  };
  enum class WaitFor : std::uint8_t { Health, Backoff, HostKey };

  Kind kind = Kind::Attempt;
  WaitFor wait_for = WaitFor::Backoff;
  std::optional<TimePoint> until;  // Wait: its deadline; none for a host-key wait with users
  // Done before the action, in this order.
  bool clear_offer = false;
  std::optional<HostKeyOffer> offer;  // start listening for a confirmation first, then park it
  std::optional<TunnelStatus> publish;
  bool drop_session = false;  // the supervisor lets go of its reference to the session
};

class SupervisorMachine {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  enum class Phase : std::uint8_t { Attempting, Up, Backoff, AwaitingHostKey, Retiring, Ended };

  SupervisorMachine(std::string host, SupervisorTiming timing) : host_(std::move(host)), timing_(timing) {
    delay_ = timing_.first_delay;
  }

  SupervisorAction resume(const SupervisorEvent::Variant& event, TimePoint now);

  Phase phase() const { return phase_; }
  std::uint32_t attempts() const { return attempts_; }
  SupervisorTiming::Duration delay() const { return delay_; }

 private:
  SupervisorAction attempt_failed(const TransportError& error, TimePoint now);
  SupervisorAction backoff(TimePoint now, bool drop_session);
  SupervisorAction host_key_wait();
  SupervisorAction retry_after_confirmation();
  SupervisorAction end();
  SupervisorAction keep_waiting() const;

  enum class RetireReason : std::uint8_t { Confirmed, Expired };

  std::string host_;
  SupervisorTiming timing_;
  Phase phase_ = Phase::Attempting;
  SupervisorTiming::Duration delay_;
  std::uint32_t attempts_ = 0;
  std::optional<TimePoint> deadline_;  // of the current wait
  bool parked_ = false;                // awaiting a host key without users
  RetireReason retire_reason_ = RetireReason::Confirmed;
};

// True for the errors that another attempt cannot cure: a changed host key, a refused login, no
// agent, an unreadable key file, a key that needs its passphrase.
bool is_fatal(const TransportError& error);

}  // namespace orvu_transport
