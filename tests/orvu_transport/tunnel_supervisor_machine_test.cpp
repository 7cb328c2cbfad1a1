// The supervisor's decisions driven event by event with a made-up clock: back-off waits, the
// reset after the tunnel was up, the health check, unknown host keys and their confirmation,
// errors that end the tunnel, stops, and a waiting host key that outlives its last user.
#include "orvu_transport/tunnel_supervisor_machine.hpp"

#include <gtest/gtest.h>

#include "orvu_transport/language_guard.hpp"

namespace orvu_transport {
namespace {

using namespace std::chrono_literals;
using E = SupervisorEvent;
using A = SupervisorAction;
using testing::LanguageGuard;
using Clock = std::chrono::steady_clock;

// The retryable error used throughout this file: the machine answers it with a back-off wait,
// where the errors in the cases of ErrorsThatRetryingCannotCureEndTheTunnel end it.
TransportError connect_refused() { return TransportError(SshError{SshError::Connect{"Connection refused"}}); }
// The values here come back in the host key test in another order: the offer carries host, port,
// key type, key and fingerprint, while the published status carries just host and fingerprint.
TransportError unknown_key() {
  return TransportError(SshError{SshError::HostKeyUnknown{"bastion", "SHA256:abc", "ssh-ed25519", "AAAAkey", 2222}});
}

// Pairs a machine with a clock that moves only when a test moves it, so deadlines can be compared
// exactly and no test sleeps. It is copyable, which lets a prepared state be handed out by value.
struct Drive {
  SupervisorMachine machine{"bastion", SupervisorTiming{}};
  Clock::time_point now = Clock::time_point{} + 1000h;
  A feed(E::Variant e) { return machine.resume(e, now); }
  // Lets the clock run to the action's deadline and reports it elapsed.
  A elapse(const A& wait) {
    // These are EXPECTs because ASSERT needs a function returning void. A wrong action is
    // therefore reported and the run goes on, which is why the deadline is checked again before it
    // is dereferenced.
    EXPECT_EQ(wait.kind, A::Kind::Wait);
    EXPECT_TRUE(wait.until);
    if (wait.until) now = *wait.until;
    // Elapsed carries no time of its own; the machine learns it from the `now` that feed passes
    // along.
    return feed(E::Elapsed{});
  }
};

TEST(SupervisorMachine, UnreachableBastionWaitsOneTwoFourEightSixteenThenThirtySeconds) {
  LanguageGuard english(Language::English);
  Drive r;
  ASSERT_EQ(r.feed(E::Start{}).kind, A::Kind::Attempt);
  // The wait doubles from 1s and is capped: after 16s the next would be 32s, so 30s is expected
  // from the sixth failure on, and it stays there.
  const std::vector<std::chrono::seconds> waits = {1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s};
  for (std::size_t i = 0; i < waits.size(); ++i) {
    SCOPED_TRACE(i);
    auto failed = r.feed(E::AttemptFailed{connect_refused()});
    ASSERT_EQ(failed.kind, A::Kind::Wait);
    EXPECT_EQ(failed.wait_for, A::WaitFor::Backoff);
    // Measured before elapse moves the clock, so the difference is the full wait counted from the
    // moment of the failure.
    EXPECT_EQ(*failed.until - r.now, waits[i]);
    ASSERT_TRUE(failed.publish && failed.publish->is<TunnelStatus::Reconnecting>());
    const auto& rec = *failed.publish->get<TunnelStatus::Reconnecting>();
    EXPECT_EQ(rec.attempt, i + 1);
    // The message is text in the current language, so the guard above must be alive while the
    // event is fed.
    EXPECT_EQ(rec.message, to_text(connect_refused(), Language::English));
    EXPECT_EQ(r.elapse(failed).kind, A::Kind::Attempt);
  }
}

TEST(SupervisorMachine, BeingUpResetsTheWaitAndTheCountAndADroppedSessionWaitsBeforeReconnecting) {
  Drive r;
  r.feed(E::Start{});
  // Four failures use up the waits 1s, 2s, 4s and 8s. Without a reset the count would stay at 4
  // and the next wait would be 16s, so the checks below can tell the difference.
  for (int i = 0; i < 4; ++i) r.elapse(r.feed(E::AttemptFailed{connect_refused()}));
  auto up = r.feed(E::AttemptUp{"socks5://127.0.0.1:4242"});
  ASSERT_EQ(up.kind, A::Kind::Wait);
  EXPECT_EQ(up.wait_for, A::WaitFor::Health);
  EXPECT_EQ(*up.until - r.now, 5s);
  EXPECT_EQ(up.publish, (TunnelStatus{TunnelStatus::Up{"socks5://127.0.0.1:4242"}}));
  EXPECT_EQ(r.machine.attempts(), 0u);

  // A health wait is answered with the result of the check, not with Elapsed, so the clock is
  // moved by hand instead of through elapse.
  r.now = *up.until;
  auto healthy = r.feed(E::HealthChecked{true});
  EXPECT_EQ(healthy.wait_for, A::WaitFor::Health);
  EXPECT_EQ(*healthy.until - r.now, 5s);
  EXPECT_FALSE(healthy.publish);

  r.now = *healthy.until;
  auto dropped = r.feed(E::HealthChecked{false});
  EXPECT_EQ(dropped.wait_for, A::WaitFor::Backoff);
  // 1s rather than 16s shows that being up reset the delay.
  EXPECT_EQ(*dropped.until - r.now, 1s);
  EXPECT_TRUE(dropped.drop_session);
  EXPECT_FALSE(dropped.publish) << "the status stays up until the next attempt ends";
  EXPECT_EQ(r.elapse(dropped).kind, A::Kind::Attempt);
  auto again = r.feed(E::AttemptFailed{connect_refused()});
  EXPECT_EQ(again.publish->get<TunnelStatus::Reconnecting>()->attempt, 1u);
  // The drop used the 1s wait without counting as a failed attempt, so the first failure after it
  // is attempt 1 but already waits 2s.
  EXPECT_EQ(*again.until - r.now, 2s);
}

TEST(SupervisorMachine, UnknownHostKeyWaitsForConfirmationThenRetriesAtOnce) {
  Drive r;
  r.feed(E::Start{});
  // One ordinary failure first leaves one attempt and a next delay of 2s, so the checks after the
  // confirmation compare against values that differ from a fresh machine's.
  r.elapse(r.feed(E::AttemptFailed{connect_refused()}));
  auto parked = r.feed(E::AttemptFailed{unknown_key()});
  ASSERT_EQ(parked.kind, A::Kind::Wait);
  EXPECT_EQ(parked.wait_for, A::WaitFor::HostKey);
  EXPECT_FALSE(parked.until) << "nothing happens until the key is confirmed";
  EXPECT_EQ(parked.offer, (HostKeyOffer{"bastion", 2222, "ssh-ed25519", "AAAAkey", "SHA256:abc"}));
  EXPECT_EQ(parked.publish, (TunnelStatus{TunnelStatus::AwaitingHostKey{"bastion", "SHA256:abc"}}));
  // Users staying makes no difference.
  EXPECT_EQ(r.feed(E::Users{2}).until, std::nullopt);

  auto confirmed = r.feed(E::HostKeyConfirmed{});
  EXPECT_EQ(confirmed.kind, A::Kind::Attempt);
  EXPECT_TRUE(confirmed.clear_offer);
  // The new status replaces the published AwaitingHostKey as the attempt begins, without waiting
  // for its outcome.
  EXPECT_EQ(confirmed.publish, (TunnelStatus{TunnelStatus::Connecting{}}));
  EXPECT_EQ(r.machine.attempts(), 1u) << "a confirmation changes neither attempts nor delay";
  EXPECT_EQ(r.machine.delay(), 2s);
  EXPECT_TRUE(r.feed(E::AttemptUp{"socks5://127.0.0.1:1"}).publish->is<TunnelStatus::Up>());
}

TEST(SupervisorMachine, ErrorsThatRetryingCannotCureEndTheTunnel) {
  LanguageGuard german(Language::German);
  const std::vector<std::pair<const char*, TransportError>> cases = {
      {"mismatch", TransportError(SshError{SshError::HostKeyMismatch{"bastion", "/k/known_hosts", 3}})},
      {"auth", TransportError(SshError{SshError::AuthFailed{"bastion", "publickey"}})},
      {"no agent", TransportError(SshError{SshError::NoAgent{"no socket"}})},
      {"key unreadable", TransportError(SshError{SshError::KeyUnreadable{"/k/id", "bad"}})},
      {"passphrase", TransportError(SshError{SshError::PassphraseRequired{"/k/id"}})},
  };
  for (const auto& [name, error] : cases) {
    SCOPED_TRACE(name);
    Drive r;
    r.feed(E::Start{});
    auto ended = r.feed(E::AttemptFailed{error});
    EXPECT_EQ(ended.kind, A::Kind::End);
    EXPECT_EQ(ended.publish, (TunnelStatus{TunnelStatus::Failed{to_text(error, Language::German)}}));
    // End is final: a later event gets End again instead of starting an attempt.
    EXPECT_EQ(r.feed(E::Elapsed{}).kind, A::Kind::End) << "no further attempt";
    // An error that ends the tunnel is not counted, unlike one that leads to a back-off.
    EXPECT_EQ(r.machine.attempts(), 0u);
  }
  Drive r;
  r.feed(E::Start{});
  // The German guard is still in scope, so the expected text below is the German wording with the
  // endpoint's description appended unchanged.
  auto odd = r.feed(E::UnexpectedEndpoint{"HttpProxy(127.0.0.1:1)"});
  EXPECT_EQ(odd.kind, A::Kind::End);
  EXPECT_EQ(odd.publish, (TunnelStatus{TunnelStatus::Failed{"unerwarteter Endpunkt: HttpProxy(127.0.0.1:1)"}}));
  // A proxy that could not start is retried.
  Drive p;
  p.feed(E::Start{});
  EXPECT_EQ(p.feed(E::AttemptFailed{TransportError::socks5_start_failed("bind")}).wait_for, A::WaitFor::Backoff);
}

TEST(SupervisorMachine, AStopInAnyWaitEnds) {
  struct Case {
    const char* name;
    // Fed right after Start; each of the three leads into a different kind of wait.
    E::Variant into_wait;
  };
  const std::vector<Case> cases = {
      {"back-off", E::AttemptFailed{connect_refused()}},
      {"health", E::AttemptUp{"socks5://127.0.0.1:1"}},
      {"host key", E::AttemptFailed{unknown_key()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Drive r;
    r.feed(E::Start{});
    ASSERT_EQ(r.feed(c.into_wait).kind, A::Kind::Wait);
    EXPECT_EQ(r.feed(E::Stopped{}).kind, A::Kind::End);
    EXPECT_EQ(r.machine.phase(), SupervisorMachine::Phase::Ended);
  }
  // A stop asked for during an attempt is seen at the next wait: the attempt's outcome is still
  // taken (and published), then the stop ends the supervisor.
  Drive r;
  r.feed(E::Start{});
  auto up = r.feed(E::AttemptUp{"socks5://127.0.0.1:1"});
  EXPECT_TRUE(up.publish->is<TunnelStatus::Up>());
  EXPECT_EQ(r.feed(E::Stopped{}).kind, A::Kind::End);
}

TEST(SupervisorMachine, AWaitingHostKeyOutlivesItsLastUserUntilConfirmedTakenOverOrExpired) {
  // Each block below gets its own copy of a machine whose last user has just left, so the outcomes
  // cannot affect each other. Users{0} is what gives the open-ended host key wait its 10 minute
  // deadline.
  auto parked_run = [] {
    Drive r;
    r.feed(E::Start{});
    r.feed(E::AttemptFailed{unknown_key()});
    auto wait = r.feed(E::Users{0});
    EXPECT_EQ(wait.kind, A::Kind::Wait);
    EXPECT_EQ(wait.wait_for, A::WaitFor::HostKey);
    EXPECT_EQ(*wait.until - r.now, 10min);
    return std::pair{r, wait};
  };
  {
    SCOPED_TRACE("expiry ends");
    auto [r, wait] = parked_run();
    // Retire is a question to the caller, not yet the end: Retired{true} ends the machine, while
    // Retired{false} means a user came back first.
    EXPECT_EQ(r.elapse(wait).kind, A::Kind::Retire);
    EXPECT_EQ(r.feed(E::Retired{true}).kind, A::Kind::End);
  }
  {
    SCOPED_TRACE("taken over: no expiry, confirmation retries");
    auto [r, wait] = parked_run();
    r.now += 5min;
    // Halfway through the 10 minutes, a returning user removes the deadline altogether instead of
    // extending it.
    EXPECT_EQ(r.feed(E::Users{1}).until, std::nullopt);
    EXPECT_EQ(r.feed(E::HostKeyConfirmed{}).kind, A::Kind::Attempt);
  }
  {
    SCOPED_TRACE("confirmed without users ends");
    auto [r, wait] = parked_run();
    EXPECT_EQ(r.feed(E::HostKeyConfirmed{}).kind, A::Kind::Retire);
    EXPECT_EQ(r.feed(E::Retired{true}).kind, A::Kind::End);
  }
  {
    SCOPED_TRACE("confirmed while a user came back at the same moment");
    auto [r, wait] = parked_run();
    EXPECT_EQ(r.feed(E::HostKeyConfirmed{}).kind, A::Kind::Retire);
    // The machine remembers why it asked to retire: after a confirmation a refused retirement goes
    // straight to an attempt, while after an expiry, in the next block, it returns to waiting for
    // the key without a deadline.
    auto retry = r.feed(E::Retired{false});
    EXPECT_EQ(retry.kind, A::Kind::Attempt);
    EXPECT_TRUE(retry.clear_offer);
    EXPECT_EQ(retry.publish, (TunnelStatus{TunnelStatus::Connecting{}}));
  }
  {
    SCOPED_TRACE("expired while a user came back at the same moment");
    auto [r, wait] = parked_run();
    EXPECT_EQ(r.elapse(wait).kind, A::Kind::Retire);
    auto keep = r.feed(E::Retired{false});
    EXPECT_EQ(keep.wait_for, A::WaitFor::HostKey);
    EXPECT_EQ(keep.until, std::nullopt);
  }
}

TEST(TunnelStatus, JsonFormsNameTheStateAndUseProxyUrlWithAnUnderscore) {
  // A default-constructed status is connecting. The comparisons are on the serialized text, so
  // they fix the order of the members as well as their names.
  EXPECT_EQ(boost::json::serialize(tunnel_status_to_json(TunnelStatus{})), R"({"state":"connecting"})");
  EXPECT_EQ(boost::json::serialize(tunnel_status_to_json(TunnelStatus{TunnelStatus::Up{"socks5://127.0.0.1:9"}})),
            R"({"state":"up","proxy_url":"socks5://127.0.0.1:9"})");
  EXPECT_EQ(boost::json::serialize(tunnel_status_to_json(TunnelStatus{TunnelStatus::Reconnecting{2, "m"}})),
            R"({"state":"reconnecting","attempt":2,"message":"m"})");
  EXPECT_EQ(boost::json::serialize(tunnel_status_to_json(TunnelStatus{TunnelStatus::AwaitingHostKey{"h", "SHA256:x"}})),
            R"({"state":"awaitingHostKey","host":"h","fingerprint":"SHA256:x"})");
  EXPECT_EQ(boost::json::serialize(tunnel_status_to_json(TunnelStatus{TunnelStatus::Failed{"m"}})),
            R"({"state":"failed","message":"m"})");
}

}  // namespace
}  // namespace orvu_transport
