// The SSH configuration commands from the outside: the real program in
// --serve mode over a private home, and OpenSSH's own reading of the same
// files (`ssh -G`) as the reference for what both understand alike.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "k8s_app/process_run.hpp"
#include "support/config_env.hpp"
#include "support/json_text.hpp"
#include "support/serve_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using orvu_test::EnvVar;
using orvu_test::invoke_ok;
using orvu_test::parse;
using orvu_test::ServeHome;
using orvu_test::spit;

// The OpenSSH client on PATH, nothing when there is none.
std::optional<fs::path> ssh_client() {
  // An unset PATH is read as empty text, so the loop finds no directory and the result is no
  // client.
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    fs::path p = fs::path(dir) / "ssh";
    // Directories are tried in PATH order and the first executable wins, as in a shell lookup.
    // Empty entries are skipped; otherwise they would turn into the relative path "ssh".
    if (!dir.empty() && ::access(p.c_str(), X_OK) == 0) return p;
  }
  return std::nullopt;
}

// What `ssh -F config -G host` prints, keyword to its values in order.
using SshG = std::map<std::string, std::vector<std::string>>;
// A failed run both records a test failure and returns nothing, so the caller must check the
// result before using it.
std::optional<SshG> ssh_g(const fs::path& ssh, const fs::path& config, const std::string& host,
                          const fs::path& home) {
  auto r = k8s_app::testing::run_process({ssh.string(), "-F", config.string(), "-G", host},
                                         {{"HOME", home.string()}});
  EXPECT_EQ(r.exit_code, 0) << "ssh -G " << host << ": " << r.err;
  if (r.exit_code != 0) return std::nullopt;
  SshG out;
  for (const auto& line : r.out_lines()) {
    auto sp = line.find(' ');
    // Splits at the first space only, so values may contain spaces. A repeated keyword adds to its
    // list: two identityfile lines give two values in printed order. Lines without a space are
    // dropped.
    if (sp != std::string::npos) out[line.substr(0, sp)].push_back(line.substr(sp + 1));
  }
  return out;
}

// The user ssh falls back to when the configuration names none; empty when the account has no
// passwd entry.
std::string account_name() {
  const passwd* pw = ::getpwuid(::getuid());
  return pw && pw->pw_name ? pw->pw_name : "";
}

TEST(SshConfigServe, NoConfigurationThenAFreshReadOnEveryCall) {
  ServeHome h;
  auto c = h.start({{"USER", "tester"}});
  ASSERT_TRUE(c);
  // A home without ".ssh/config": nothing to offer.
  EXPECT_EQ(invoke_ok(*c, "ssh_config_aliases"), bj::array{});
  EXPECT_EQ(invoke_ok(*c, "ssh_config_resolve", {{"host", "bastion"}}), bj::value(nullptr));
  EXPECT_EQ(c->invoke("ssh_config_resolve"),
            std::unexpected(std::string("invalid args `host` for command `ssh_config_resolve`: command "
                                        "ssh_config_resolve missing required key host")));

  // Written while the program runs: the next call reads it.
  spit(h.home / ".ssh" / "config", "Host bastion db\n  HostName b.example\n  ProxyJump hop\nHost *\n  Port 2222\n");
  // The "*" pattern is not offered as an alias, while both names on the first Host line are.
  EXPECT_EQ(invoke_ok(*c, "ssh_config_aliases"), parse(R"(["bastion","db"])"));
  // Port 2222 comes from "Host *" and reaches both bastion and its jump host hop. The entry's own
  // user stays null because no User line applies, whereas the hop's user is filled in from $USER.
  EXPECT_EQ(invoke_ok(*c, "ssh_config_resolve", {{"host", "bastion"}}),
            parse(R"({"hostName":"b.example","user":null,"port":2222,"identityFile":null,"identityFileCount":0,)"
                  R"("identitiesOnly":false,"proxyJump":["hop"],"jumps":[{"alias":"hop","host":"hop","port":2222,)"
                  R"("user":"tester"}],"serverAliveInterval":null})"));
  // Not UTF-8: an empty configuration, no failure.
  spit(h.home / ".ssh" / "config", "Host caf\xE9\n");
  EXPECT_EQ(invoke_ok(*c, "ssh_config_aliases"), bj::array{});
  // The earlier bastion entry is gone too: the unreadable text replaces what was read before
  // instead of leaving it in force.
  EXPECT_EQ(invoke_ok(*c, "ssh_config_resolve", {{"host", "bastion"}}), bj::value(nullptr));
}

TEST(SshConfigServe, AHomeThatDoesNotExistAndNoUserVariable) {
  ServeHome h;
  // Must come before both programs are started, since they would otherwise inherit USER from the
  // test's environment.
  EnvVar user("USER", std::nullopt);
  auto c = orvu_test::start_serve(h.home / "gone", h.xdg);
  ASSERT_TRUE(c);
  EXPECT_EQ(invoke_ok(*c, "ssh_config_aliases"), bj::array{});
  EXPECT_EQ(invoke_ok(*c, "ssh_config_resolve", {{"host", ""}}), bj::value(nullptr));

  // A jump host without a user and without $USER gets the empty text.
  ServeHome h2;
  spit(h2.home / ".ssh" / "config", "Host target\n  ProxyJump hop\n");
  auto c2 = h2.start({});
  ASSERT_TRUE(c2);
  auto entry = invoke_ok(*c2, "ssh_config_resolve", {{"host", "target"}});
  ASSERT_TRUE(entry.is_object()) << bj::serialize(entry);
  // Without any Port line the hop gets 22, in contrast to the 2222 that "Host *" supplies in the
  // test above.
  EXPECT_EQ(entry.at("jumps"), parse(R"([{"alias":"hop","host":"hop","port":22,"user":""}])"));
}

// Cases where this reader's rules and OpenSSH's coincide: no Match, absolute
// Include paths outside Host blocks, lower-case aliases, values OpenSSH
// accepts, no "~/" paths.
TEST(SshConfigServe, AgreesWithOpenSsh) {
  auto ssh = ssh_client();
  // A machine without ssh fails this test rather than skipping it.
  ASSERT_TRUE(ssh) << "the OpenSSH client (ssh) is not on PATH";
  ServeHome h;
  const fs::path config = h.home / ".ssh" / "config";
  const fs::path confd = h.home / "conf.d";
  // For most keywords the first value found wins. web1 gets Port 2222 from "web*", not 2201, yet
  // its User is "ignored", since no earlier matching block sets one. IdentityFile adds up instead:
  // web1 has /keys/a, /keys/b and /keys/c. "!web-old" keeps web-old out of the first block,
  // leaving it just the "Host *" values.
  spit(config,
       "Include " + (confd / "*").string() + "\n"
       "Host web* !web-old db\n"
       "  HostName = \"10.0.0.5\"\n"
       "  Port 2222\n"
       "  IdentityFile /keys/a\n"
       "  IdentityFile /keys/b\n"
       "  ServerAliveInterval 30\n"
       "Host web1\n"
       "  Port 2201\n"
       "  User ignored\n"
       "Host jumpy\n"
       "  ProxyJump alice@j1:2200,j2\n"
       "  IdentitiesOnly yes\n"
       "Host nohops\n"
       "  ProxyJump none\n"
       "  HostName=nohops.example\n"
       "Host from-a\n"
       "  Port 2011\n"
       "Host *\n"
       "  User everyone\n"
       "  ServerAliveInterval 45\n"
       "  IdentityFile /keys/c\n");
  spit(confd / "20-b", "Host from-b\n  User bee\n  ProxyJump [fe80::1]:2200\n");
  // The Include stands at the top of the main file, so this block is read first and from-a gets
  // Port 2010, not the 2011 set further down.
  spit(confd / "10-a", "Host from-a\n  HostName a.example\n  Port 2010\n");

  const std::string local = account_name();
  auto c = h.start({});
  ASSERT_TRUE(c);
  for (const std::string host : {"web1", "db", "web-old", "jumpy", "nohops", "from-a", "from-b", "elsewhere"}) {
    SCOPED_TRACE(host);
    auto g = ssh_g(*ssh, config, host, h.home);
    ASSERT_TRUE(g);
    auto got = invoke_ok(*c, "ssh_config_resolve", {{"host", host}});
    ASSERT_TRUE(got.is_object()) << bj::serialize(got);
    const auto& e = got.as_object();
    // Null means the configuration sets nothing, while ssh -G prints its effective default. The
    // fallback supplies that default: for jumpy the host name is "jumpy" itself and the port is
    // 22.
    auto text_or = [&](std::string_view key, std::string fallback) {
      return e.at(key).is_null() ? fallback : std::string(e.at(key).as_string());
    };
    auto number_or = [&](std::string_view key, std::int64_t fallback) {
      return e.at(key).is_null() ? std::to_string(fallback) : std::to_string(e.at(key).to_number<std::int64_t>());
    };
    EXPECT_EQ((*g)["hostname"], std::vector<std::string>{text_or("hostName", host)});
    EXPECT_EQ((*g)["user"], std::vector<std::string>{text_or("user", local)});
    EXPECT_EQ((*g)["port"], std::vector<std::string>{number_or("port", 22)});
    EXPECT_EQ((*g)["serveraliveinterval"], std::vector<std::string>{number_or("serverAliveInterval", 0)});
    const auto& files = (*g)["identityfile"];
    // The answer carries only the first path and a count, so later identity files are compared by
    // number alone: 3 for db, 1 for elsewhere.
    ASSERT_EQ(files.size(), e.at("identityFileCount").to_number<std::size_t>());
    ASSERT_FALSE(files.empty());
    EXPECT_EQ(files.front(), e.at("identityFile").as_string());
    std::string hops;
    for (const auto& hop : e.at("proxyJump").as_array()) hops += (hops.empty() ? "" : ",") + std::string(hop.as_string());
    // The hops are joined with commas, as ssh prints them: "alice@j1:2200,j2". Without hops ssh is
    // expected to print no such line, and looking up the absent keyword yields an empty list,
    // which is what nohops compares against.
    EXPECT_EQ((*g)["proxyjump"], hops.empty() ? std::vector<std::string>{} : std::vector<std::string>{hops});
    EXPECT_EQ((*g)["identitiesonly"], std::vector<std::string>{e.at("identitiesOnly").as_bool() ? "yes" : "no"});
  }
}

}  // namespace
