/*
 * Decides what a tunnel's supervisor does next, without connecting or waiting itself. Each resume
 * takes one event and the current time, updates phase, deadline, delay and failure count, and
 * returns one action; tunnel_supervisor carries it out and feeds the outcome back as the next
 * event. The usual round is attempt, health checks while up, back-off after a failure or drop,
 * then a new attempt. An unknown host key leaves that round to wait for the user. Once ended,
 * every further event is answered with End.
 */
#include "orvu_transport/tunnel_supervisor_machine.hpp"

#include <algorithm>

#include "platform/log.hpp"

namespace orvu_transport {

namespace {
constexpr std::string_view kTarget = "orvu_transport::tunnel";
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
}  // namespace

// A fatal error ends the tunnel as Failed; the others are retried with back-off. A failure with a
// text of its own, such as a proxy that could not start, holds no SshError and is retried.
// HostKeyUnknown is absent because attempt_failed handles it before asking here.
bool is_fatal(const TransportError& error) {
  const SshError* ssh = error.ssh();
  if (!ssh) return false;
  return ssh->is<SshError::HostKeyMismatch>() || ssh->is<SshError::AuthFailed>() || ssh->is<SshError::NoAgent>() ||
         ssh->is<SshError::KeyUnreadable>() || ssh->is<SshError::PassphraseRequired>();
}

SupervisorAction SupervisorMachine::end() {
  phase_ = Phase::Ended;
  deadline_.reset();
  return SupervisorAction{.kind = SupervisorAction::Kind::End};
}

// Repeats the present wait, rebuilt from phase_ and deadline_. It carries no offer, since an offer
// makes the supervisor subscribe anew and report the user count again.
SupervisorAction SupervisorMachine::keep_waiting() const {
  SupervisorAction a{.kind = SupervisorAction::Kind::Wait, .until = deadline_};
  a.wait_for = phase_ == Phase::Up        ? SupervisorAction::WaitFor::Health
               : phase_ == Phase::Backoff ? SupervisorAction::WaitFor::Backoff
                                          : SupervisorAction::WaitFor::HostKey;
  return a;
}

SupervisorAction SupervisorMachine::backoff(TimePoint now, bool drop_session) {
  phase_ = Phase::Backoff;
  deadline_ = now + delay_;
  SupervisorAction a{.kind = SupervisorAction::Kind::Wait, .wait_for = SupervisorAction::WaitFor::Backoff, .until = deadline_};
  a.drop_session = drop_session;
  return a;
}

// Callers clear deadline_ first, so this wait has no time limit until a user count of 0 parks it.
SupervisorAction SupervisorMachine::host_key_wait() {
  phase_ = Phase::AwaitingHostKey;
  return SupervisorAction{
      .kind = SupervisorAction::Kind::Wait, .wait_for = SupervisorAction::WaitFor::HostKey, .until = deadline_};
}

SupervisorAction SupervisorMachine::retry_after_confirmation() {
  // At once, delay and attempts as they were: the user answered, nothing failed.
  phase_ = Phase::Attempting;
  parked_ = false;
  deadline_.reset();
  SupervisorAction a{.kind = SupervisorAction::Kind::Attempt};
  // If the answered key stayed pending, release_tunnel would keep the tunnel for it after the last
  // lease went.
  a.clear_offer = true;
  a.publish = TunnelStatus{TunnelStatus::Connecting{}};
  return a;
}

SupervisorAction SupervisorMachine::attempt_failed(const TransportError& error, TimePoint now) {
  if (const SshError* ssh = error.ssh()) {
    if (const auto* unknown = ssh->get<SshError::HostKeyUnknown>()) {
      // Starts unparked even if the last lease is already gone: after a new offer the supervisor
      // first reports the current user count, and a 0 parks the tunnel then.
      parked_ = false;
      deadline_.reset();
      auto a = host_key_wait();
      a.offer = HostKeyOffer{unknown->host, unknown->port, unknown->key_type, unknown->key, unknown->fingerprint};
      a.publish = TunnelStatus{TunnelStatus::AwaitingHostKey{unknown->host, unknown->fingerprint}};
      return a;
    }
  }
  // The text in the language of this moment; it is shown later unchanged.
  std::string text = to_text(error);
  if (is_fatal(error)) {
    auto a = end();
    a.publish = TunnelStatus{TunnelStatus::Failed{std::move(text)}};
    return a;
  }
  ++attempts_;
  LOG_WARN(kTarget, "tunnel attempt failed", {"attempt", attempts_}, {"error", text});
  auto a = backoff(now, false);
  a.publish = TunnelStatus{TunnelStatus::Reconnecting{attempts_, std::move(text)}};
  return a;
}

SupervisorAction SupervisorMachine::resume(const SupervisorEvent::Variant& event, TimePoint now) {
  using E = SupervisorEvent;
  if (phase_ == Phase::Ended) return SupervisorAction{.kind = SupervisorAction::Kind::End};
  return std::visit(
      Overload{
          [&](const E::Start&) {
            phase_ = Phase::Attempting;
            return SupervisorAction{.kind = SupervisorAction::Kind::Attempt};
          },
          [&](const E::AttemptUp& up) {
            if (phase_ != Phase::Attempting) return keep_waiting();
            delay_ = timing_.first_delay;
            attempts_ = 0;
            phase_ = Phase::Up;
            deadline_ = now + timing_.health_interval;
            SupervisorAction a{
                .kind = SupervisorAction::Kind::Wait, .wait_for = SupervisorAction::WaitFor::Health, .until = deadline_};
            a.publish = TunnelStatus{TunnelStatus::Up{up.proxy_url}};
            return a;
          },
          [&](const E::AttemptFailed& failed) {
            if (phase_ != Phase::Attempting) return keep_waiting();
            return attempt_failed(failed.error, now);
          },
          [&](const E::UnexpectedEndpoint& e) {
            if (phase_ != Phase::Attempting) return keep_waiting();
            auto a = end();
            a.publish = TunnelStatus{TunnelStatus::Failed{"unerwarteter Endpunkt: " + e.debug}};
            return a;
          },
          [&](const E::Elapsed&) {
            if (phase_ == Phase::Backoff) {
              // Doubled only after the wait, so the next failure waits longer. With a first delay
              // of 1 s and a maximum of 5 s, the waits after a drop are 1, 2, 4, 5 and 5 s;
              // reaching Up starts again at 1 s.
              delay_ = std::min(delay_ * 2, timing_.max_delay);
              phase_ = Phase::Attempting;
              deadline_.reset();
              return SupervisorAction{.kind = SupervisorAction::Kind::Attempt};
            }
            if (phase_ == Phase::AwaitingHostKey && parked_) {
              // Retire is a question, not yet the end: a new lease may have arrived, and the
              // manager's answer comes back as Retired.
              retire_reason_ = RetireReason::Expired;
              phase_ = Phase::Retiring;
              return SupervisorAction{.kind = SupervisorAction::Kind::Retire};
            }
            return keep_waiting();
          },
          [&](const E::HealthChecked& h) {
            if (phase_ != Phase::Up) return keep_waiting();
            if (h.alive) {
              // The old deadline has passed by now; left in place, it would make the next wait
              // return at once and the health checks spin.
              deadline_ = now + timing_.health_interval;
              return keep_waiting();
            }
            // The status stays up until the next attempt ends.
            LOG_WARN(kTarget, "tunnel dropped", {"host", host_});
            return backoff(now, true);
          },
          [&](const E::Stopped&) { return end(); },
          [&](const E::HostKeyConfirmed&) {
            if (phase_ != Phase::AwaitingHostKey) return keep_waiting();
            if (parked_) {
              // Nobody uses the tunnel any more: the key is in the file now, so the next user's
              // tunnel connects without asking; this one ends.
              retire_reason_ = RetireReason::Confirmed;
              phase_ = Phase::Retiring;
              return SupervisorAction{.kind = SupervisorAction::Kind::Retire};
            }
            return retry_after_confirmation();
          },
          [&](const E::Users& u) {
            if (phase_ != Phase::AwaitingHostKey) return keep_waiting();
            if (u.count == 0 && !parked_) {
              parked_ = true;
              // The offer's lifetime runs from when the supervisor reports the count of 0, not
              // from when the key was first offered.
              deadline_ = now + timing_.parked_offer_lifetime;
            } else if (u.count > 0 && parked_) {
              parked_ = false;  // taken over
              deadline_.reset();
            }
            return keep_waiting();
          },
          [&](const E::Retired& r) {
            if (phase_ != Phase::Retiring) return keep_waiting();
            if (r.removed) return end();
            // Users came back meanwhile: the tunnel carries on for them.
            parked_ = false;
            deadline_.reset();
            // A confirmed key allows an attempt at once. After an expired offer the key is still
            // unanswered, so the wait goes on, now without a deadline.
            if (retire_reason_ == RetireReason::Confirmed) return retry_after_confirmation();
            return host_key_wait();
          },
      },
      event);
}

}  // namespace orvu_transport
