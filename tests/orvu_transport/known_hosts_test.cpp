// The known-hosts store: parsing, matching, the check and appending, as tables over small files.
#include "orvu_transport/known_hosts.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/crypto.hpp"

namespace orvu_transport {
namespace {

namespace fs = std::filesystem;

std::string hashed_pattern(std::string_view name, std::string salt = "0123456789abcdefghij") {
  return "|1|" + platform::crypto::base64_encode(salt) + "|" +
         platform::crypto::base64_encode(platform::crypto::hmac("SHA1", salt, name));
}

std::vector<std::uint64_t> lines_of(const KnownHostsText& t) {
  std::vector<std::uint64_t> out;
  for (const auto& e : t.entries) out.push_back(e.line);
  return out;
}

TEST(KnownHostsParse, LinesCountedAndUnusableLinesSkipped) {
  struct Case {
    std::string name;
    std::string text;
    std::vector<std::uint64_t> lines;  // of the entries read
  };
  // In the hash row the first line has a salt that is not base64 and the second lacks the hash
  // part. The white space row uses U+2003, U+00A0 and U+3000, so splitting at ASCII blanks alone
  // would find no fields there.
  const std::vector<Case> cases = {
      {"blank, comment, entry", "\n# comment\nhost ssh-ed25519 AAAA\n", {3}},
      {"crlf", "a ssh-ed25519 K1\r\nb ssh-rsa K2\r\n", {1, 2}},
      {"no final line break", "a ssh-ed25519 K1\nb ssh-rsa K2", {1, 2}},
      {"other marker read as plain", "@cert-authority *.corp ssh-ed25519 K\n", {1}},
      {"marker alone", "@revoked\n@revoked   \nh ssh-ed25519 K\n", {3}},
      {"too few fields", "h ssh-ed25519\nh\nh ssh-ed25519 K\n", {3}},
      {"bad base64 in hash", "|1|!!!|AAAA ssh-ed25519 K\n|1|AAAA ssh-ed25519 K\nh ssh-ed25519 K\n", {3}},
      {"unicode white space", "\xE2\x80\x83h\xC2\xA0ssh-ed25519 K\xE3\x80\x80\n", {1}},
      {"leading white space and comment after", "   h ssh-ed25519 K the comment\n", {1}},
  };
  for (const auto& c : cases) EXPECT_EQ(lines_of(parse_known_hosts(c.text)), c.lines) << c.name;
}

// The parser keeps host pieces as written, including the empty one between two commas and the
// capital B, which leaves case and empty pieces to the matching. The carriage return must not end
// up in the key, or K1 would never equal an offered key.
TEST(KnownHostsParse, FieldsAsWritten) {
  auto t = parse_known_hosts("a,,B ssh-ed25519 K1\r\n@revoked x ssh-rsa K2\n@Revoked y ssh-rsa K3\n");
  ASSERT_EQ(t.entries.size(), 3u);
  EXPECT_EQ(std::get<KnownHostEntry::Plain>(t.entries[0].hosts), (KnownHostEntry::Plain{"a", "", "B"}));
  EXPECT_EQ(t.entries[0].key, "K1");
  EXPECT_FALSE(t.entries[0].revoked);
  EXPECT_TRUE(t.entries[1].revoked);
  EXPECT_EQ(t.entries[1].key_type, "ssh-rsa");
  EXPECT_FALSE(t.entries[2].revoked) << "the marker is compared byte for byte";
  EXPECT_EQ(t.lines, 3u);
}

TEST(KnownHostsMatch, PatternsHashesAndPorts) {
  // The hash decodes well but has 21 bytes where SHA-1 gives 20, so the line is read as an entry
  // and must fail in the matching instead.
  std::string salt21 = platform::crypto::base64_encode("salt"), hash21 = platform::crypto::base64_encode(std::string(21, 'h'));
  struct Case {
    std::string hosts;
    std::string host;
    std::uint16_t port;
    bool match;
  };
  // Port 22 is looked up by the bare name and other ports as "[host]:port". That is why
  // "bastion.example" does not cover port 2222 and the bracketed form does not cover port 22.
  const std::vector<Case> cases = {
      {"bastion.example", "BASTION.example", 22, true},
      {"bastion.example", "bastion.example", 2222, false},
      {"[bastion.example]:2222", "bastion.example", 2222, true},
      {"[bastion.example]:2222", "bastion.example", 22, false},
      {"*.example", "a.example", 22, true},
      {"*.example", ".example", 22, true},  // "*" matches an empty run
      {"?.example", "ab.example", 22, false},
      {"?.example", "a.example", 22, true},
      {"a,,b", "b", 22, true},
      {",", "x", 22, false},  // empty pieces match nothing
      {hashed_pattern("[127.0.0.1]:2200"), "127.0.0.1", 2200, true},
      {hashed_pattern("[127.0.0.1]:2200"), "127.0.0.1", 22, false},
      {hashed_pattern("127.0.0.1"), "127.0.0.1", 22, true},
      {"|1|" + salt21 + "|" + hash21, "127.0.0.1", 22, false},  // a 21-byte hash never matches
      // Negation: the line does not apply to the excluded host; all negated matches nothing.
      {"*.corp,!legacy.corp", "legacy.corp", 22, false},
      {"*.corp,!legacy.corp", "new.corp", 22, true},
      {"!legacy.corp", "other.corp", 22, false},
  };
  for (const auto& c : cases) {
    auto t = parse_known_hosts(c.hosts + " ssh-ed25519 K\n");
    // A line the parser dropped would otherwise index past the end below.
    ASSERT_EQ(t.entries.size(), 1u) << c.hosts;
    EXPECT_EQ(known_host_matches(t.entries[0], known_hosts_lookup_name(c.host, c.port)), c.match)
        << c.hosts << " vs " << c.host << ":" << c.port;
  }
}

// Shortens the result of verify to one comparable string. An empty optional is the good case:
// verify returns the problem, not a success flag.
std::string outcome(const std::optional<SshError>& p) {
  if (!p) return "accepted";
  if (auto* m = p->get<SshError::HostKeyMismatch>()) return "mismatch " + std::to_string(m->line);
  if (auto* u = p->get<SshError::HostKeyUnknown>()) return "unknown " + u->key_type + " " + std::to_string(u->port);
  return "other";
}

// The offered key stays the same while the file's text varies. A revoked line with that key beats
// an accepting one, the same key on one matching line is otherwise enough, a different key of the
// same type is a mismatch, and with no line of that type the key is unknown.
TEST(KnownHostsVerify, TheCheckAsATable) {
  const OfferedHostKey ed{"ssh-ed25519", "KEY", "SHA256:fp"};
  struct Case {
    std::string name;
    std::string text;
    std::uint16_t port;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"same key", "h ssh-ed25519 KEY\n", 22, "accepted"},
      {"another type only", "h ssh-rsa KEY\n", 22, "unknown ssh-ed25519 22"},
      {"other port", "h ssh-ed25519 KEY\n", 2222, "unknown ssh-ed25519 2222"},
      {"second line has the key", "h ssh-ed25519 OTHER\nh ssh-ed25519 KEY\n", 22, "accepted"},
      {"two other keys: the later line", "h ssh-ed25519 O1\n# c\nh ssh-ed25519 O2\n", 22, "mismatch 3"},
      {"revoked after an accepting line", "h ssh-ed25519 KEY\n@revoked h ssh-ed25519 KEY\n", 22, "mismatch 2"},
      {"revoked other key counts as differing", "@revoked h ssh-ed25519 O\n", 22, "mismatch 1"},
      {"negated host, same key", "*,!h ssh-ed25519 KEY\n", 22, "unknown ssh-ed25519 22"},
      {"negated host, other key", "*,!h ssh-ed25519 O\n", 22, "unknown ssh-ed25519 22"},
  };
  for (const auto& c : cases) {
    // Built from parsed text, so no file is needed; the path matters here only because a mismatch
    // has to report it.
    KnownHosts store("/nowhere/known_hosts", parse_known_hosts(c.text));
    auto p = store.verify("h", c.port, ed);
    EXPECT_EQ(outcome(p), c.outcome) << c.name;
    // An accepted key leaves p empty, so it is tested before it is dereferenced.
    if (auto* m = p ? p->get<SshError::HostKeyMismatch>() : nullptr) {
      EXPECT_EQ(m->host, "h");
      EXPECT_EQ(m->path, "/nowhere/known_hosts");
    }
    // An unknown key is handed back with its fingerprint to show and its key text to append, so
    // both must come through unchanged.
    if (auto* u = p ? p->get<SshError::HostKeyUnknown>() : nullptr) {
      EXPECT_EQ(u->fingerprint, "SHA256:fp");
      EXPECT_EQ(u->key, "KEY");
    }
  }
}

// A fresh folder for one test, removed again at its end. Process id and test name keep parallel
// runs and neighbouring tests apart. It has to be created inside a running test, because
// current_test_info() is null elsewhere.
struct TempDir {
  fs::path path = fs::temp_directory_path() / ("orvu-known-hosts-" + std::to_string(::getpid()) + "-" +
                                               testing::UnitTest::GetInstance()->current_test_info()->name());
  TempDir() {
    // A folder left by an aborted run under the same process id would spoil the expectations about
    // missing files.
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~TempDir() { fs::remove_all(path); }
};

// Reads in binary mode so that line breaks are compared exactly as written.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Neither the folder nor the file exists at the load, which still succeeds with an empty store.
// The append must create both and also update the entries in memory.
TEST(KnownHostsAppend, CreatesFolderAndFileAndIsFoundAtOnce) {
  TempDir tmp;
  auto file = tmp.path / "home" / ".ssh" / "known_hosts";
  auto store = KnownHosts::load(file);
  ASSERT_TRUE(store) << store.error().describe();
  EXPECT_TRUE((*store)->entries().empty());
  const OfferedHostKey key{"ssh-ed25519", "KEY", "SHA256:fp"};
  // True means that verify reported a problem, here an unknown key.
  EXPECT_TRUE((*store)->verify("bastion", 2222, key));
  ASSERT_TRUE((*store)->append("bastion", 2222, "ssh-ed25519", "KEY"));
  EXPECT_EQ(read(file), "[bastion]:2222 ssh-ed25519 KEY\n");
  EXPECT_FALSE((*store)->verify("bastion", 2222, key)) << "the new entry is found without a reload";
  ASSERT_EQ((*store)->entries().size(), 1u);
  EXPECT_EQ((*store)->entries()[0].line, 1u);
}

TEST(KnownHostsAppend, AfterALastLineWithoutBreakTheEntryGetsALineOfItsOwn) {
  TempDir tmp;
  auto file = tmp.path / "known_hosts";
  // The temporary stream is closed at the end of this statement, so the load below sees the whole
  // text.
  std::ofstream(file, std::ios::binary) << "# mine\n\nold ssh-ed25519 OLD";
  auto store = KnownHosts::load(file);
  ASSERT_TRUE(store);
  ASSERT_TRUE((*store)->append("new", 22, "ssh-rsa", "NEW"));
  // Without a break written first, the new entry would be glued to the OLD line and both would be
  // damaged.
  EXPECT_EQ(read(file), "# mine\n\nold ssh-ed25519 OLD\nnew ssh-rsa NEW\n");
  auto entries = (*store)->entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].line, 4u);
  // What a fresh load of the file sees agrees with the store.
  auto again = KnownHosts::load(file);
  ASSERT_TRUE(again);
  ASSERT_EQ((*again)->entries().size(), 2u);
  EXPECT_EQ((*again)->entries()[0].key, "OLD");
  EXPECT_EQ((*again)->entries()[1].line, 4u);
}

// A regular file named .ssh stands where the folder is needed, so the write cannot succeed. The
// entries in memory must then stay as they were, or a key would count as trusted that is not in
// the file.
TEST(KnownHostsAppend, AFailedAppendLeavesTheEntriesUnchanged) {
  TempDir tmp;
  std::ofstream(tmp.path / ".ssh") << "a file where the folder should be";
  KnownHosts store(tmp.path / ".ssh" / "known_hosts", parse_known_hosts("h ssh-rsa OLD\n"));
  auto r = store.append("h", 22, "ssh-ed25519", "K");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().key, "knownHosts.write");
  ASSERT_EQ(store.entries().size(), 1u);
  EXPECT_EQ(store.entries()[0].key, "OLD");
  // The only entry for h is of another key type, so the offered key is not accepted.
  EXPECT_TRUE(store.verify("h", 22, {"ssh-ed25519", "K", "SHA256:fp"})) << "the key stays unknown";
}

TEST(KnownHostsLoad, NotUtf8FailsTheLoad) {
  TempDir tmp;
  auto file = tmp.path / "known_hosts";
  std::ofstream(file, std::ios::binary) << "h ssh-ed25519 K\n\xFF\xFE\n";
  auto store = KnownHosts::load(file);
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().key, "knownHosts.read");
}

// The home folder is passed in as an optional: without one the load is an error, with one the path
// is .ssh/known_hosts below it, whether or not the file exists.
TEST(KnownHostsLoad, TheStartUpLoadNeedsAHome) {
  auto none = load_known_hosts(std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().detail, "kein Home-Verzeichnis ermittelbar");
  TempDir tmp;
  auto empty = load_known_hosts(tmp.path);
  ASSERT_TRUE(empty) << "a missing file is an empty store";
  EXPECT_EQ((*empty)->path(), tmp.path / ".ssh" / "known_hosts");
}

}  // namespace
}  // namespace orvu_transport
