// The tunnel manager with real supervisors: sharing by bastion, lease bookkeeping, teardown,
// the back-off against a closed port, host-key confirmation against a fresh known_hosts file,
// and errors that end a tunnel, all against the SSH fixture's real servers (tests/ssh).
#include "orvu_transport/tunnel_manager.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "orvu_transport/language_guard.hpp"
#include "orvu_transport/tunnel_wait.hpp"
#include "support/config_env.hpp"
#include "support/ssh_fixture.hpp"
#include "support/test_cluster.hpp"

namespace orvu_transport {
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;
using orvu_test::run_command;
using orvu_test::SshFixture;
using testing::LanguageGuard;
using testing::state_name;
using testing::wait_status;

// The server name selects the fixture variables: "JUMP1" reads SSH_JUMP1_HOST and SSH_JUMP1_PORT,
// while the user and the key are the same for every server. Jumps stay unset; a test that needs a
// chain adds them itself.
SshTarget hop(const SshFixture& fx, const std::string& server) {
  SshTarget t;
  t.host = fx.get("SSH_" + server + "_HOST");
  t.port = static_cast<std::uint16_t>(fx.port("SSH_" + server + "_PORT"));
  t.user = fx.get("SSH_USER");
  t.identity_file = fx.get("SSH_KEY_ED25519");
  return t;
}

// A known_hosts file of its own for one test, with the given lines.
struct HostsFile {
  std::filesystem::path path;
  // Joins the given files into one. An empty list still creates the file, with nothing in it, so
  // every host key is unknown. The stream closes when the constructor ends, so the content is on
  // disk before KnownHosts loads it.
  explicit HostsFile(const std::vector<std::string>& files) {
    path = std::filesystem::temp_directory_path() / (orvu_test::unique_name("tunnel-known-hosts"));
    std::ofstream out(path);
    for (const auto& f : files) {
      std::ifstream in(f);
      out << in.rdbuf();
    }
  }
  // The tests declare their HostsFile before the runtime and the manager, so those are destroyed
  // first and the file outlasts them.
  ~HostsFile() { std::filesystem::remove(path); }
  // Reads the file anew on each call, so a call after a confirmation sees the appended entry.
  // Blank lines are dropped to keep the counts about entries.
  std::vector<std::string> lines() const {
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);)
      if (!l.empty()) out.push_back(l);
    return out;
  }
};

// The manager works on the executor of the given runtime, so declare the runtime before the
// manager and let it be destroyed after it.
std::shared_ptr<TunnelManager> manager_for(const HostsFile& hosts, rt::Runtime& runtime) {
  auto store = KnownHosts::load(hosts.path);
  EXPECT_TRUE(store) << store.error().describe();
  return tunnel_manager_new(std::make_shared<SshConnector>(*store), runtime.executor());
}

// All parts must stand in the same line, in any order. "INFO" in one line and "tunnel torn down"
// in another do not count as a match.
bool has_line(const std::string& log, std::initializer_list<std::string> parts) {
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    bool all = true;
    for (const auto& p : parts) all = all && line.find(p) != std::string::npos;
    if (all) return true;
  }
  return false;
}

// Waits until the sender side of the status channel is gone. The bound covers the whole wait, not
// each change: with 60 s and a status change after 20 s, the next wait gets 40 s. The receiver is
// passed by pointer and must outlive the task.
rt::Task<bool> closes(rt::watch::Receiver<TunnelStatus>* status, std::chrono::seconds bound) {
  const auto until = rt::Clock::now() + bound;
  while (true) {
    const auto left = until - rt::Clock::now();
    if (left <= rt::Duration::zero()) co_return false;
    auto next = co_await rt::timeout(left, status->changed());
    // Two results are nested here: an empty outer one means the time ran out, the inner one is
    // what changed() reported. An ordinary status change goes round the loop again.
    if (!next) co_return false;
    if (!*next && next->error().is_closed()) co_return true;
  }
}

TEST(TunnelManager, SharesOneTunnelPerBastionAndCountsItsLeases) {
  REQUIRE_SSH_FIXTURE(fx, "basic");
  HostsFile hosts({});
  rt::Runtime runtime(2);
  auto manager = manager_for(hosts, runtime);
  orvu_test::LogCapture capture;

  // Nothing listens there: the tunnels keep reconnecting meanwhile.
  SshTarget a;
  a.host = "127.0.0.1";
  a.port = static_cast<std::uint16_t>(fx->port("SSH_CLOSED_PORT"));
  a.user = "ops";
  a.identity_file = "/keys//ops/id_ed25519";
  a.keepalive_seconds = 10;
  SshTarget same = a;
  same.identity_file = "/keys/ops/id_ed25519";  // the same path, written differently
  same.keepalive_seconds = 60;                  // not part of the bastion
  SshTarget other_key = a;
  other_key.identity_file = "/keys/ops/id_rsa";
  SshTarget with_jump = a;
  // The same bastion reached through a jump counts as another tunnel, although host, port, user
  // and key are equal.
  with_jump.jumps = {a};

  // Four leases on three tunnels: the first two share one, the other key and the jump each get
  // their own. Ids number the leases, not the tunnels, so the second lease has id 2 although it
  // joins the first one's tunnel.
  auto first = manager->acquire_tunnel(a);
  auto second = manager->acquire_tunnel(same);
  auto third = manager->acquire_tunnel(other_key);
  auto fourth = manager->acquire_tunnel(with_jump);
  EXPECT_EQ(first.id, 1u);
  EXPECT_EQ(second.id, 2u);
  EXPECT_EQ(fourth.id, 4u);
  EXPECT_EQ(manager->users_of(a), 2u);
  EXPECT_EQ(manager->users_of(other_key), 1u);
  EXPECT_EQ(manager->users_of(with_jump), 1u);
  EXPECT_EQ(first.credential.password, second.credential.password) << "one credential per tunnel";
  EXPECT_NE(first.credential.password, third.credential.password);
  EXPECT_EQ(second.target.keepalive_seconds, 60u) << "the lease carries its own target";

  // Nothing awaits confirmation on a tunnel that is connecting or reconnecting.
  auto nothing = manager->confirm_host_key(a);
  ASSERT_FALSE(nothing);
  // The text needs no LanguageGuard, because the prefix of a start failure is German in either
  // language.
  EXPECT_EQ(to_text(nothing.error()), "SOCKS5-Proxy konnte nicht starten: no host key awaiting confirmation");
  SshTarget unknown = a;
  unknown.host = "nowhere.invalid";
  auto none = manager->confirm_host_key(unknown);
  ASSERT_FALSE(none);
  EXPECT_EQ(to_text(none.error()), "SOCKS5-Proxy konnte nicht starten: no tunnel to this bastion");
  // Asking to confirm an unknown bastion must not create a tunnel for it.
  EXPECT_FALSE(manager->tunnel_status_of(unknown));

  // The users of this tunnel go from 2 to 1 with the first release, stay at 1 for the repeated id
  // and for 999, which was not handed out, and the second lease's release removes the entry.
  // Counting a repeated release would tear the tunnel down under its remaining user.
  manager->release_tunnel(first.id);
  EXPECT_EQ(manager->users_of(a), 1u);
  manager->release_tunnel(first.id);  // a second release of the same lease does nothing
  EXPECT_EQ(manager->users_of(a), 1u);
  manager->release_tunnel(999);
  manager->release_tunnel(second.id);
  EXPECT_FALSE(manager->users_of(a));
  EXPECT_FALSE(manager->tunnel_status_of(a));
  // Its supervisor ends at its next wait, and with it the status channel.
  EXPECT_TRUE(rt::block_on(runtime.executor(), closes(&second.status, 60s)).value_or(false))
      << "the supervisor of a released tunnel did not end within 60 s";
  EXPECT_EQ(manager->users_of(other_key), 1u) << "other bastions are untouched";
  manager->release_tunnel(third.id);
  manager->release_tunnel(fourth.id);

  // Taken after the last release so that the teardown lines are included. In the checks below,
  // refcount=2 comes from the second acquire and refcount=1 from the first release.
  auto log = capture.take();
  EXPECT_TRUE(has_line(log, {"DEBUG", "orvu_transport::tunnel", "Tunnel wird geteilt", "host=127.0.0.1", "refcount=2"})) << log;
  EXPECT_TRUE(has_line(log, {"INFO", "tunnel coming up", "host=127.0.0.1", "user=ops"})) << log;
  EXPECT_TRUE(has_line(log, {"DEBUG", "tunnel stays", "refcount=1"})) << log;
  EXPECT_TRUE(has_line(log, {"INFO", "tunnel torn down", "host=127.0.0.1"})) << log;
}

TEST(TunnelManager, AClosedPortIsRetriedAfterGrowingWaits) {
  REQUIRE_SSH_FIXTURE(fx, "basic");
  LanguageGuard english(Language::English);
  HostsFile hosts({});
  rt::Runtime runtime(2);
  auto manager = manager_for(hosts, runtime);
  SshTarget target = hop(*fx, "MAIN");
  // Only the port is swapped for the closed one. The attempt fails before any host key is seen, so
  // the empty known_hosts file plays no part.
  target.port = static_cast<std::uint16_t>(fx->port("SSH_CLOSED_PORT"));
  auto lease = manager->acquire_tunnel(target);
  std::vector<rt::Clock::time_point> seen;
  for (std::uint32_t attempt = 1; attempt <= 3; ++attempt) {
    // Matches one exact attempt number, so each pass of the loop waits for the next failure and
    // not for the status it has already seen.
    auto is_attempt = [attempt](const TunnelStatus& s) {
      auto r = s.get<TunnelStatus::Reconnecting>();
      return r && r->attempt == attempt;
    };
    auto got = rt::block_on(runtime.executor(), wait_status(&lease.status, is_attempt, 60s));
    ASSERT_TRUE(got && *got) << "no reconnecting with attempt " << attempt << " within 60 s";
    // The time is taken once the status is seen. With attempt 1 at 0 s, attempt 2 may show at 1 s
    // at the earliest and attempt 3 at 3 s.
    seen.push_back(rt::Clock::now());
    EXPECT_FALSE((**got).get<TunnelStatus::Reconnecting>()->message.empty());
  }
  // The waits before attempts 2 and 3 are 1 s and 2 s (at least; a busy machine adds to them).
  EXPECT_GE(seen[1] - seen[0], 1s);
  EXPECT_GE(seen[2] - seen[1], 2s);
  manager->release_tunnel(lease.id);
}

TEST(TunnelManager, AWrongKeyFileEndsTheTunnelWithItsText) {
  REQUIRE_SSH_FIXTURE(fx, "basic");
  LanguageGuard german(Language::German);
  // The server's key has to be known here. Otherwise the tunnel would stop to ask about the host
  // key before the identity file mattered.
  HostsFile hosts({fx->get("SSH_KNOWN_HOSTS")});
  rt::Runtime runtime(2);
  auto manager = manager_for(hosts, runtime);
  SshTarget target = hop(*fx, "MAIN");
  target.identity_file = hosts.path;  // a file, but no key
  auto lease = manager->acquire_tunnel(target);
  // Waits for any status other than Connecting, not for Failed alone, so a wrong outcome is
  // reported by name at once and not as a timeout.
  auto failed = rt::block_on(runtime.executor(),
                             wait_status(&lease.status, [](const TunnelStatus& s) { return !s.is<TunnelStatus::Connecting>(); }, 60s));
  ASSERT_TRUE(failed && *failed) << "the tunnel did not leave connecting within 60 s";
  ASSERT_TRUE((**failed).is<TunnelStatus::Failed>()) << state_name(**failed);
  const auto& message = (**failed).get<TunnelStatus::Failed>()->message;
  // The path is looked for because it reads the same in both languages and tells the user which
  // file to mend.
  EXPECT_NE(message.find(hosts.path.string()), std::string::npos) << message;
  // A later user of the same bastion shares the failed tunnel.
  auto later = manager->acquire_tunnel(target);
  EXPECT_TRUE(later.status.borrow().is<TunnelStatus::Failed>());
  manager->release_tunnel(lease.id);
  manager->release_tunnel(later.id);
  EXPECT_FALSE(manager->tunnel_status_of(target));
}

TEST(TunnelManager, AnUnknownBastionKeyWaitsPastItsLastLeaseUntilTheUserTrustsIt) {
  REQUIRE_SSH_FIXTURE(fx, "chain");
  LanguageGuard english(Language::English);
  // The jump hosts are known, the bastion is not.
  HostsFile hosts({fx->get("SSH_JUMP1_KNOWN_HOSTS"), fx->get("SSH_JUMP2_KNOWN_HOSTS")});
  // The baseline for both checks below: a refused confirmation leaves these lines as they are, an
  // accepted one adds exactly one.
  const auto before = hosts.lines();
  rt::Runtime runtime(2);
  auto manager = manager_for(hosts, runtime);
  SshTarget target = hop(*fx, "BASTION");
  target.jumps = {hop(*fx, "JUMP1"), hop(*fx, "JUMP2")};

  auto lease = manager->acquire_tunnel(target);
  // Failed also ends the wait, so a broken chain shows its state right away and does not use up
  // the 120 s.
  auto waiting = rt::block_on(runtime.executor(), wait_status(&lease.status, [](const TunnelStatus& s) {
                                return s.is<TunnelStatus::AwaitingHostKey>() || s.is<TunnelStatus::Failed>();
                              }, 120s));
  ASSERT_TRUE(waiting && *waiting) << "no awaitingHostKey within 120 s";
  ASSERT_TRUE((**waiting).is<TunnelStatus::AwaitingHostKey>()) << state_name(**waiting);
  // A copy, because the offer is still needed after the lease it came from has been released.
  const auto offered = *(**waiting).get<TunnelStatus::AwaitingHostKey>();
  EXPECT_EQ(offered.host, fx->get("SSH_BASTION_HOST"));
  // The fingerprint ssh-keygen shows for the bastion's key of that type.
  auto listed = run_command("ssh-keygen -lf " + fx->get("SSH_BASTION_KNOWN_HOSTS") + " 2>&1");
  // ssh-keygen prints one line per key in the file and the server offers just one of them, so the
  // fingerprint is searched for in the whole listing.
  EXPECT_NE(listed.out.find(offered.fingerprint), std::string::npos) << offered.fingerprint << " not in\n" << listed.out;

  // The last lease goes; the offer stays confirmable.
  manager->release_tunnel(lease.id);
  // A failed tunnel disappears with its last lease, but one that awaits a host key stays, or the
  // user's answer would find nothing to confirm.
  auto parked = manager->tunnel_status_of(target);
  ASSERT_TRUE(parked);
  EXPECT_TRUE(parked->is<TunnelStatus::AwaitingHostKey>()) << state_name(*parked);

  // The caller passes the fingerprint the user was shown. One that differs from the pending offer
  // is refused, and the offer stays open, as the confirmation further down relies on it.
  auto changed = manager->confirm_host_key(target, std::string_view("SHA256:somethingelse"));
  ASSERT_FALSE(changed);
  EXPECT_EQ(to_text(changed.error()), "The host key of " + offered.host + " changed since it was shown.");
  EXPECT_EQ(hosts.lines(), before) << "a refused confirmation appends nothing";

  auto trusted = manager->confirm_host_key(target, std::string_view(offered.fingerprint));
  ASSERT_TRUE(trusted) << to_text(trusted.error());
  auto after = hosts.lines();
  // One line more and no others: the jump hosts were known from the start, so the bastion's key is
  // the only new entry.
  ASSERT_EQ(after.size(), before.size() + 1);
  EXPECT_NE(after.back().find(offered.host), std::string::npos) << after.back();

  // Confirmed without users, the tunnel ends; the next user's tunnel connects without asking.
  std::optional<TunnelStatus> gone = manager->tunnel_status_of(target);
  // The removal happens in the background after the confirmation, so it is polled: 6000 rounds of
  // 10 ms make 60 s. The loop ends early once the manager no longer knows the tunnel.
  for (int i = 0; gone && i < 6000; ++i) {
    std::this_thread::sleep_for(10ms);
    gone = manager->tunnel_status_of(target);
  }
  EXPECT_FALSE(gone) << "the confirmed tunnel without users was not removed within 60 s";
  // The predicate passes over Connecting and Reconnecting only. Were the key asked for again, the
  // wait would end at AwaitingHostKey and the check for Up would fail with that name.
  auto next = manager->acquire_tunnel(target);
  auto up = rt::block_on(runtime.executor(), wait_status(&next.status, [](const TunnelStatus& s) {
                           return !s.is<TunnelStatus::Connecting>() && !s.is<TunnelStatus::Reconnecting>();
                         }, 120s));
  ASSERT_TRUE(up && *up) << "the tunnel did not come up within 120 s";
  EXPECT_TRUE((**up).is<TunnelStatus::Up>()) << state_name(**up);
  // Connecting with the trusted key must not append it a second time.
  EXPECT_EQ(hosts.lines().size(), after.size());
  manager->release_tunnel(next.id);
}

// The next user right after a confirmation must not meet the offer that was just answered:
// before the supervisor has woken, the tunnel still looked as if it awaited the key, and a
// test or connect that acquired it then failed at once with "host key pending".
TEST(TunnelManager, TheNextUserRightAfterAConfirmationIsNotAskedAgain) {
  REQUIRE_SSH_FIXTURE(fx, "basic");
  LanguageGuard english(Language::English);
  struct Case {
    const char* name;
    bool lease_held_while_confirming;  // a trust that holds its own lease, as the Prometheus one does
  };
  // Each case needs its own file, runtime and manager: the first one ends with the server's key
  // trusted, and a shared file would leave the second without an offer.
  for (const Case& c : {Case{"parked offer", false}, Case{"offer under a lease", true}}) {
    SCOPED_TRACE(c.name);
    HostsFile hosts({});  // the server's key is unknown
    rt::Runtime runtime(2);
    auto manager = manager_for(hosts, runtime);
    const SshTarget target = hop(*fx, "MAIN");

    auto lease = manager->acquire_tunnel(target);
    auto waiting = rt::block_on(runtime.executor(), wait_status(&lease.status, [](const TunnelStatus& s) {
                                  return s.is<TunnelStatus::AwaitingHostKey>() || s.is<TunnelStatus::Failed>();
                                }, 120s));
    ASSERT_TRUE(waiting && *waiting) << "no awaitingHostKey within 120 s";
    ASSERT_TRUE((**waiting).is<TunnelStatus::AwaitingHostKey>()) << state_name(**waiting);
    // Copied into a string so that it does not depend on the status or the lease, which the parked
    // case releases on the next line.
    const std::string fingerprint = (**waiting).get<TunnelStatus::AwaitingHostKey>()->fingerprint;
    if (!c.lease_held_while_confirming) manager->release_tunnel(lease.id);

    auto trusted = manager->confirm_host_key(target, std::string_view(fingerprint));
    ASSERT_TRUE(trusted) << to_text(trusted.error());
    // The tunnel may already be gone, as a parked one ends after its confirmation, so an empty
    // status is accepted. What may not show is the old offer.
    if (auto now = manager->tunnel_status_of(target)) {
      EXPECT_FALSE(now->is<TunnelStatus::AwaitingHostKey>()) << "the answered offer is still shown";
    }
    // The lease is dropped before the next acquire, so in both cases the next user arrives at a
    // tunnel without other users.
    if (c.lease_held_while_confirming) manager->release_tunnel(lease.id);

    // Keep this directly after the confirmation. A wait in between would give the supervisor time
    // to wake and hide the very moment this test is about.
    auto next = manager->acquire_tunnel(target);
    // Read before anything is awaited, so this is the status the new lease starts with and not one
    // it reached later.
    auto first = next.status.borrow();
    EXPECT_FALSE(first.is<TunnelStatus::AwaitingHostKey>()) << "the next user was asked again";
    auto up = rt::block_on(runtime.executor(), wait_status(&next.status, [](const TunnelStatus& s) {
                             return !s.is<TunnelStatus::Connecting>() && !s.is<TunnelStatus::Reconnecting>();
                           }, 120s));
    ASSERT_TRUE(up && *up) << "the tunnel did not settle within 120 s";
    EXPECT_TRUE((**up).is<TunnelStatus::Up>()) << state_name(**up);
    // The file began empty, so a count of 2 would mean that the confirmation or the new connection
    // wrote the key twice.
    EXPECT_EQ(hosts.lines().size(), 1u) << "one line for the one confirmation";
    manager->release_tunnel(next.id);
  }
}

}  // namespace
}  // namespace orvu_transport
