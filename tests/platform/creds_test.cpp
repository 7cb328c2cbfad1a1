// The credential store against a real Secret Service: gnome-keyring-daemon on
// a private session bus (tests/keyring), entries seeded and read back with
// secret-tool. Store environments of their own (no bus, a stopped keyring)
// are tried through creds-call, one process each.
#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/blocking.hpp"
#include "platform/creds/store.hpp"
#include "platform/runtime.hpp"
#include "support/keyring_fixture.hpp"
#include "support/test_cluster.hpp"

namespace creds = platform::creds;
namespace rt = platform::runtime;
using orvu_test::KeyringFixture;

namespace {

// When creds::entry refuses the names, the failure is recorded and an Entry built directly from
// them is returned, so the caller goes on without dereferencing an empty result.
creds::Entry make(const std::string& service, const std::string& account) {
  auto e = creds::entry(service, account);
  EXPECT_TRUE(e.has_value()) << service << " / " << account;
  return e.value_or(creds::Entry{service, account});
}

std::string read_text(const creds::Entry& e) {
  auto r = creds::read(e);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().describe());
  if (!r || !*r) return "<none>";
  return std::string((*r)->view());
}

// creds-call OP SERVICE ACCOUNT with extra environment before it.
std::string creds_call(const std::string& env, const std::string& op, const std::string& input = {}) {
  // The input goes through printf '%s', so percent signs and backslashes in it stay as they are
  // and no newline is added. env is pasted in unquoted so that it can hold several assignments,
  // which means callers quote their own values. 2>&1 puts error text into the compared output as
  // well.
  auto r = orvu_test::run_command("printf '%s' " + KeyringFixture::quote(input) + " | env " + env +
                                  " " ORVU_BINARY_DIR "/creds-call " + op + " dev.zelto.orvu.test acct 2>&1");
  // Status 0 is expected for failing operations too: the unreachable-store cases come through here
  // and are told apart by their "error " text alone.
  EXPECT_EQ(r.status, 0) << r.out;
  return r.out;
}

}  // namespace

TEST(CredsStore, WrittenSecretsReadBackHereAndInSecretTool) {
  auto& k = KeyringFixture::shared();
  struct Case {
    std::string service, account, secret;
  } cases[] = {
      {"dev.zelto.orvu.k8s.ssh", "/home/u/.ssh/id_ed25519", "correct horse"},
      {"dev.zelto.orvu.k8s.prometheus", "0123abcd", "tok.en-with/chars=="},
      {"dev.zelto.orvu.k8s.ssh", "/home/jürgen/Schlüssel", "Passwörter mit Umlauten ✓"},
      {"dev.zelto.orvu.k8s.ssh", "C:\\Users\\u\\key.ppk", std::string(4096, 'x')},
      {"dev.zelto.orvu.k8s.prometheus", "with space", "line one\nline two"},
  };
  for (const auto& c : cases) {
    auto e = make(c.service, c.account);
    ASSERT_TRUE(creds::write(e, c.secret).has_value()) << c.account;
    EXPECT_EQ(read_text(e), c.secret) << c.account;
    // Reading back through the store alone would not notice a private way of filing entries;
    // secret-tool has to find the same secret under the same service and account.
    EXPECT_EQ(k.lookup(c.service, c.account), c.secret) << c.account;
    EXPECT_EQ(k.count(c.service, c.account), 1) << c.account;
  }
}

TEST(CredsStore, SeededEntriesAreFoundAndReplacedNotDoubled) {
  auto& k = KeyringFixture::shared();
  k.seed("dev.zelto.orvu.ssh", "/keys/seeded", "from secret-tool");
  auto e = make("dev.zelto.orvu.ssh", "/keys/seeded");
  EXPECT_EQ(read_text(e), "from secret-tool");
  // This overwrites an item that the store did not create. The count of 1 below holds only if the
  // write matched the seeded item instead of adding a second one beside it.
  ASSERT_TRUE(creds::write(e, "replaced").has_value());
  EXPECT_EQ(k.lookup("dev.zelto.orvu.ssh", "/keys/seeded"), "replaced");
  EXPECT_EQ(k.count("dev.zelto.orvu.ssh", "/keys/seeded"), 1);
}

TEST(CredsStore, MissingEntryIsNoSecretAndRemovingIsIdempotent) {
  auto& k = KeyringFixture::shared();
  auto e = make("dev.zelto.orvu.k8s.prometheus", "ctx-remove");
  EXPECT_EQ(read_text(e), "<none>");
  EXPECT_TRUE(creds::remove(e).has_value()) << "removing an absent entry";
  ASSERT_TRUE(creds::write(e, "t").has_value());
  // Same account under another service, and another account: untouched by the removal.
  auto other_service = make("dev.zelto.orvu.prometheus", "ctx-remove");
  // This account begins with the removed one, so a removal that matched by prefix would take it
  // too.
  auto other_account = make("dev.zelto.orvu.k8s.prometheus", "ctx-remove-2");
  ASSERT_TRUE(creds::write(other_service, "old").has_value());
  ASSERT_TRUE(creds::write(other_account, "other").has_value());
  ASSERT_TRUE(creds::remove(e).has_value());
  EXPECT_EQ(read_text(e), "<none>");
  // Asks the keyring itself, so the entry is known to be gone there and not just hidden from
  // creds::read.
  EXPECT_FALSE(k.lookup("dev.zelto.orvu.k8s.prometheus", "ctx-remove").has_value());
  EXPECT_EQ(read_text(other_service), "old");
  EXPECT_EQ(read_text(other_account), "other");
  EXPECT_TRUE(creds::remove(e).has_value()) << "removing twice";
}

TEST(CredsStore, NamesTheStoreCannotHoldMakeNoEntry) {
  EXPECT_FALSE(creds::entry("", "a").has_value());
  EXPECT_FALSE(creds::entry("svc", "").has_value());
  // The byte 0xff never occurs in valid UTF-8, while the non-ASCII but well-formed name at the end
  // is accepted.
  EXPECT_FALSE(creds::entry("svc", "bad\xff").has_value());
  // The length is given because a plain literal would end at the zero byte and become the valid
  // account "a".
  EXPECT_FALSE(creds::entry("svc", std::string("a\0b", 3)).has_value());
  EXPECT_TRUE(creds::entry("svc", "/pfad/mit/ü").has_value());
}

TEST(CredsStore, BlockingCallsRunOffTheRuntimeWorkers) {
  KeyringFixture::shared();
  auto e = make("dev.zelto.orvu.k8s.prometheus", "ctx-blocking");
  ASSERT_TRUE(creds::write(e, "from the pool").has_value());
  rt::Runtime runtime(2);
  struct Seen {
    bool on_worker = true;
    std::string secret;
  };
  // The runtime and the entry are parameters, not captures: a coroutine keeps its parameters in
  // its own frame, whereas captures stay in the lambda object and would dangle if that went first.
  auto task = [](rt::Runtime* r, creds::Entry e) -> rt::Task<Seen> {
    auto call = [r, e] {
      // Seen starts with on_worker true, so the check at the end passes only if this callable ran
      // and found itself off the workers.
      Seen s;
      s.on_worker = r->on_worker_thread();
      auto got = creds::read(e);
      s.secret = got && *got ? std::string((*got)->view()) : "<failed>";
      return s;
    };
    // The callable runs elsewhere while this coroutine is suspended; the next line checks that it
    // comes back on a worker and does not continue on the thread that made the blocking call.
    Seen s = co_await platform::run_blocking(std::move(call));
    EXPECT_TRUE(r->on_worker_thread()) << "resumed on the runtime";
    co_return s;
  };
  auto seen = rt::block_on(runtime.executor(), task(&runtime, e));
  ASSERT_TRUE(seen.has_value());
  EXPECT_FALSE(seen->on_worker) << "the store was called on a runtime worker";
  EXPECT_EQ(seen->secret, "from the pool");
}

TEST(CredsStore, UnreachableStoreGivesTheStoresOwnText) {
  auto& shared = KeyringFixture::shared();
  std::string error;
  // A second keyring of its own, because it is stopped below and the other tests still need the
  // shared one.
  auto k = KeyringFixture::start(error);
  ASSERT_TRUE(k) << error;
  std::string env = "DBUS_SESSION_BUS_ADDRESS='" + k->bus_address() + "'";
  EXPECT_EQ(creds_call(env, "write", "s3cret"), "ok\n");
  EXPECT_EQ(creds_call(env, "read"), "found s3cret\n");
  EXPECT_FALSE(shared.lookup("dev.zelto.orvu.test", "acct").has_value()) << "the keyrings are separate";

  // Only the keyring goes away. The bus still answers, so the expected text is its reply for a
  // name that nobody owns and that it cannot start.
  k->stop_keyring();
  for (const char* op : {"read", "write", "remove"}) {
    auto out = creds_call(env, op, "s3cret");
    EXPECT_EQ(out, "error The name org.freedesktop.secrets was not provided by any .service files\n") << op;
  }
  // No session bus at all.
  for (const char* op : {"read", "write", "remove"}) {
    // Nothing exists at this socket path, so connecting already fails. The exact wording is left
    // open: the checks ask for the prefix, some text after it and no trace of the secret.
    auto out = creds_call("DISPLAY= DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/orvu-bus", op, "s3cret");
    EXPECT_TRUE(out.starts_with("error ")) << op << ": " << out;
    // "error \n" is 7 characters, the output for an empty message, so at least one character of
    // real text is required.
    EXPECT_GT(out.size(), std::string("error \n").size()) << op;
    EXPECT_EQ(out.find("s3cret"), std::string::npos) << op;
  }
}
