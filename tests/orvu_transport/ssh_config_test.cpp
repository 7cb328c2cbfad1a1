#include "orvu_transport/ssh_config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/config_env.hpp"
#include "support/json_text.hpp"

namespace orvu_transport {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using orvu_test::parse;
using orvu_test::spit;
using orvu_test::TempConfig;

TEST(SshConfig, MatchPattern) {
  const struct {
    const char* pattern;
    const char* text;
    bool match;
  } cases[] = {
      {"web*", "web1", true},        {"web*", "web", true},         {"web*", "we", false},
      {"*", "", true},               {"", "", true},                {"", "x", false},
      {"?", "", false},              {"?", "\xC3\xA4", true},        // one character, two bytes
      {"??", "\xC3\xA4", false},     {"a*b*c", "axxbyybc", true},   {"a*b*c", "axxbyyb", false},
      {"*.example", "a.b.example", true},                           {"Web", "web", false},
      {"w?b-*", "wab-old", true},    {"*x", "xxx", true},           {"db", "db ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(match_pattern(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
}

using Options = std::vector<std::pair<std::string, std::string>>;

TEST(SshConfig, ParseLines) {
  const struct {
    const char* text;
    std::vector<SshConfigBlock> blocks;
  } cases[] = {
      {"", {{{{"*", false}}, {}}}},
      {"User top\n\n# Port 1\n  #x y\nlonely\nPort\t \n",  // comments, keyword-only and empty values skipped
       {{{{"*", false}}, {{"user", "top"}}}}},
      {"Host=eq\r\n  HostName = \"10.0.0.9\"\r\n",  // "=" and blanks, quotes and CR gone
       {{{{"*", false}}, {}}, {{{"eq", false}}, {{"hostname", "10.0.0.9"}}}}},
      {"HOST web* !web-old\tdb\nPORT==  22\nIdentityFile \"\"\"/k\"\"\n",
       {{{{"*", false}}, {}}, {{{"web*", false}, {"web-old", true}, {"db", false}}, {{"port", "22"}, {"identityfile", "/k"}}}}},
      {"User \"\"\"\n",  // a value of quotes only becomes empty
       {{{{"*", false}}, {{"user", ""}}}}},
      {"Host a\nMatch host a\n  Port 1\nHost b\n  Frobnicate yes\n",
       {{{{"*", false}}, {}}, {{{"a", false}}, {}}, {{{"", false}}, {{"port", "1"}}}, {{{"b", false}}, {{"frobnicate", "yes"}}}}},
      {"\xC3\x84RGER x\n", {{{{"*", false}}, {{"\xC3\xA4rger", "x"}}}}},  // full Unicode lower-casing
      {"Host\xC2\xA0x\nHost a\xC2\xA0" "b\n",  // a no-break space is no separator of keyword and value
       {{{{"*", false}}, {}}, {{{"a", false}, {"b", false}}, {}}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_ssh_config(c.text), c.blocks) << c.text;
}

// The edge cases of the format in one configuration with includes, under a
// private home.
class SshConfigHome : public ::testing::Test {
 protected:
  TempConfig env;
  fs::path ssh = env.home / ".ssh";
  std::string home = env.home.string();

  std::optional<bj::value> resolve(std::string_view host) {
    auto blocks = load_ssh_config_in(env.home);
    auto e = ssh_config_entry(blocks, host, env.home, "localuser");
    if (!e) return std::nullopt;
    return to_json(*e);
  }
};

TEST_F(SshConfigHome, ResolvesTheEdgeCases) {
  spit(ssh / "config",
       "# options before any Host apply to every host\n"
       "User = topuser\n"
       "IdentityFile ~/.ssh/id_top\n"
       "Host=eq\n"
       "  HostName = \"10.0.0.9\"\n"
       "Host web* !web-old db\n"
       "  HostName web.example\n"
       "  Port 70000\n"
       "  IdentityFile /keys/web\n"
       "Host web1\n"
       "  Port 2201\n"
       "  User ignored\n"
       "Host io-on\n"
       "  IdentitiesOnly on\n"
       "Host io-yes\n"
       "  IdentitiesOnly YES\n"
       "Host pj-none\n"
       "  ProxyJump none\n"
       "  ServerAliveInterval 99999999999\n"
       "Host spaced\n"
       "  ProxyJump a,, b ,none\n"
       "  ServerAliveInterval +30\n"
       "Host Bastion\n"
       "  HostName capital.example\n"
       "Match all\n"
       "  HostName matched.example\n"
       "  Port 2299\n"
       "Host inc\n"
       "  Include conf.d/* /no/such/file missing/*\n"
       "  Port 2202\n"
       "Host j1\n"
       "  ProxyJump j2\n"
       "Host j2\n"
       "  HostName j2.example\n"
       "  ProxyJump ops@j3:2022\n"
       "Host j3\n"
       "  User j3user\n"
       "  ProxyJump j1\n"
       "Host v6\n"
       "  ProxyJump admin@[fe80::1]:2200,fe80::2\n");
  // Written in reverse order, so that the folder's own order is not the
  // path order by accident.
  spit(ssh / "conf.d" / "20-b", "ServerAliveInterval 99\nHost from-b\n  HostName b.example\n");
  spit(ssh / "conf.d" / "10-a", "ServerAliveInterval 15\nHost from-a\n  HostName a.example\n  Port 2210\n");
  fs::create_directories(ssh / "conf.d" / "15-folder");  // matches, cannot be read as a file
  spit(ssh / "conf.d" / "30-latin1", "Host latin1\n  HostName \xE9t\xE9\n");  // not UTF-8: contributes nothing

  const std::string top = home + "/.ssh/id_top";
  const struct {
    const char* host;
    std::string json;  // "null" when the configuration says nothing
  } cases[] = {
      {"eq", R"({"hostName":"10.0.0.9","user":"topuser","port":null,"identityFile":")" + top +
                 R"(","identityFileCount":1,"identitiesOnly":false,"proxyJump":[],"jumps":[],"serverAliveInterval":15})"},
      // Port 70000 is absent, and the later valid Port of web1 stays ignored;
      // the User of web1 comes after the leading one.
      {"web1", R"({"hostName":"web.example","user":"topuser","port":null,"identityFile":")" + top +
                   R"(","identityFileCount":2,"identitiesOnly":false,"proxyJump":[],"jumps":[],"serverAliveInterval":15})"},
      {"db", R"({"hostName":"web.example","user":"topuser","port":null,"identityFile":")" + top +
                 R"(","identityFileCount":2,"identitiesOnly":false,"proxyJump":[],"jumps":[],"serverAliveInterval":15})"},
      // Excluded by its negated pattern.
      {"web-old", R"({"hostName":null,"user":"topuser","port":null,"identityFile":")" + top +
                      R"(","identityFileCount":1,"identitiesOnly":false,"proxyJump":[],"jumps":[],"serverAliveInterval":15})"},
      {"io-on", R"({"hostName":null,"user":"topuser","port":null,"identityFile":")" + top +
                    R"(","identityFileCount":1,"identitiesOnly":false,"proxyJump":[],"jumps":[],"serverAliveInterval":15})"},
      {"io-yes", R"({"hostName":null,"user":"topuser","port":null,"identityFile":")" + top +
                     R"(","identityFileCount":1,"identitiesOnly":true,"proxyJump":[],"jumps":[],"serverAliveInterval":15})"},
      // Its own out-of-range ServerAliveInterval comes first: absent, and the
      // included valid one stays ignored.
      {"pj-none", R"({"hostName":null,"user":"topuser","port":null,"identityFile":")" + top +
                      R"(","identityFileCount":1,"identitiesOnly":false,"proxyJump":[],"jumps":[],"serverAliveInterval":null})"},
      {"spaced", R"({"hostName":null,"user":"topuser","port":null,"identityFile":")" + top +
                     R"(","identityFileCount":1,"identitiesOnly":false,"proxyJump":["a","b"],"jumps":[)"
                     R"({"alias":"a","host":"a","port":22,"user":"topuser"},)"
                     R"({"alias":"b","host":"b","port":22,"user":"topuser"}],"serverAliveInterval":30})"},
      // Host matching is case-sensitive.
      {"bastion", R"({"hostName":null,"user":"topuser","port":null,"identityFile":")" + top +
                      R"(","identityFileCount":1,"identitiesOnly":false,"proxyJump":[],"jumps":[],"serverAliveInterval":15})"},
      {"Bastion", R"({"hostName":"capital.example","user":"topuser","port":null,"identityFile":")" + top +
                      R"(","identityFileCount":1,"identitiesOnly":false,"proxyJump":[],"jumps":[],"serverAliveInterval":15})"},
      // The Include inside "Host inc" is not scoped to it: the included
      // blocks follow it and apply by their own patterns.
      {"inc", R"({"hostName":null,"user":"topuser","port":2202,"identityFile":")" + top +
                  R"(","identityFileCount":1,"identitiesOnly":false,"proxyJump":[],"jumps":[],"serverAliveInterval":15})"},
      {"from-a", R"({"hostName":"a.example","user":"topuser","port":2210,"identityFile":")" + top +
                     R"(","identityFileCount":1,"identitiesOnly":false,"proxyJump":[],"jumps":[],"serverAliveInterval":15})"},
      {"from-b", R"({"hostName":"b.example","user":"topuser","port":null,"identityFile":")" + top +
                     R"(","identityFileCount":1,"identitiesOnly":false,"proxyJump":[],"jumps":[],"serverAliveInterval":15})"},
      // Jump hosts of jump hosts come first; the loop back to j1 ends there.
      {"j1", R"({"hostName":null,"user":"topuser","port":null,"identityFile":")" + top +
                 R"(","identityFileCount":1,"identitiesOnly":false,"proxyJump":["j2"],"jumps":[)"
                 R"({"alias":"j3","host":"j3","port":2022,"user":"ops"},)"
                 R"({"alias":"j2","host":"j2.example","port":22,"user":"topuser"}],"serverAliveInterval":15})"},
      {"j3", R"({"hostName":null,"user":"topuser","port":null,"identityFile":")" + top +
                 R"(","identityFileCount":1,"identitiesOnly":false,"proxyJump":["j1"],"jumps":[)"
                 R"({"alias":"j2","host":"j2.example","port":22,"user":"topuser"},)"
                 R"({"alias":"j1","host":"j1","port":22,"user":"topuser"}],"serverAliveInterval":15})"},
      {"v6", R"({"hostName":null,"user":"topuser","port":null,"identityFile":")" + top +
                 R"(","identityFileCount":1,"identitiesOnly":false,"proxyJump":["admin@[fe80::1]:2200","fe80::2"],)"
                 R"("jumps":[{"alias":"fe80::1","host":"fe80::1","port":2200,"user":"admin"},)"
                 R"({"alias":"fe80::2","host":"fe80::2","port":22,"user":"topuser"}],"serverAliveInterval":15})"},
      // The options after "Match" apply to no named host.
      {"plain", R"({"hostName":null,"user":"topuser","port":null,"identityFile":")" + top +
                    R"(","identityFileCount":1,"identitiesOnly":false,"proxyJump":[],"jumps":[],"serverAliveInterval":15})"},
      // The file that is not UTF-8 was not read.
      {"latin1", R"({"hostName":null,"user":"topuser","port":null,"identityFile":")" + top +
                     R"(","identityFileCount":1,"identitiesOnly":false,"proxyJump":[],"jumps":[],"serverAliveInterval":15})"},
  };
  for (const auto& c : cases) {
    auto got = resolve(c.host);
    EXPECT_EQ(got.value_or(nullptr), parse(c.json)) << c.host << ": " << bj::serialize(got.value_or(nullptr));
  }

  EXPECT_EQ(ssh_config_aliases(load_ssh_config_in(env.home)),
            (std::vector<std::string>{"Bastion", "db", "eq", "from-a", "from-b", "inc", "io-on", "io-yes", "j1", "j2",
                                      "j3", "pj-none", "spaced", "v6", "web1"}));
}

TEST_F(SshConfigHome, NothingKnownIsNull) {
  spit(ssh / "config",
       "Host known\n  HostName k.example\n  ProxyJump hop\n"
       "Match all\n  User nobody\n"
       "Host only-negated !x\n  Port 1\n");
  EXPECT_EQ(resolve("unknown"), std::nullopt);
  EXPECT_EQ(resolve("KNOWN"), std::nullopt);
  EXPECT_EQ(resolve(" known"), std::nullopt);  // taken exactly as given
  // A hop the configuration names no user for takes the local user.
  EXPECT_EQ(resolve("known"),
            parse(R"({"hostName":"k.example","user":null,"port":null,"identityFile":null,"identityFileCount":0,)"
                  R"("identitiesOnly":false,"proxyJump":["hop"],"jumps":[{"alias":"hop","host":"hop","port":22,)"
                  R"("user":"localuser"}],"serverAliveInterval":null})"));
  // "Host only-negated !x" applies to only-negated, not to a host matching neither.
  EXPECT_EQ(resolve("y"), std::nullopt);
  EXPECT_EQ(ssh_config_aliases(load_ssh_config_in(env.home)), (std::vector<std::string>{"known", "only-negated"}));
}

TEST_F(SshConfigHome, ASelfIncludingConfigurationIsReadABoundedNumberOfTimes) {
  spit(ssh / "config", "Host self\n  HostName s.example\n  Include config\n");
  auto blocks = load_ssh_config_in(env.home);
  // The top file and eight levels below it, each a leading block and "self".
  EXPECT_EQ(blocks.size(), 18u);
  // The deepest file's Include is left in place and ignored.
  EXPECT_EQ(blocks.back().options, (Options{{"hostname", "s.example"}, {"include", "config"}}));
  EXPECT_EQ(resolve_ssh_host(blocks, "self", env.home).host_name, "s.example");
  EXPECT_EQ(ssh_config_aliases(blocks), std::vector<std::string>{"self"});
}

TEST_F(SshConfigHome, IncludePaths) {
  // "~/" from the home, absolute kept, relative to the including file's
  // folder (not the top file's): inner/nested names "leaf" next to itself.
  spit(ssh / "config", "Include ~/tilde.conf " + (env.root / "abs.conf").string() + " inner/nested\n");
  spit(env.home / "tilde.conf", "Host tilde\n");
  spit(env.root / "abs.conf", "Host abs\n");
  spit(ssh / "inner" / "nested", "Host nested\nInclude leaf\n");
  spit(ssh / "inner" / "leaf", "Host leaf\n");
  spit(ssh / "leaf", "Host wrong-leaf\n");
  EXPECT_EQ(ssh_config_aliases(load_ssh_config_in(env.home)),
            (std::vector<std::string>{"abs", "leaf", "nested", "tilde"}));
}

TEST_F(SshConfigHome, ANamedPipeIsNoFileToWaitFor) {
  // Nobody writes to the pipe: reading it would stall the command for good.
  fs::create_directories(ssh);
  ASSERT_EQ(::mkfifo((ssh / "pipe").c_str(), 0600), 0);
  spit(ssh / "config", "Include pipe\nHost after\n");
  EXPECT_EQ(ssh_config_aliases(load_ssh_config_in(env.home)), std::vector<std::string>{"after"});
}

TEST(SshConfig, NoHomeOrNoFileOrNotUtf8IsEmpty) {
  TempConfig env;
  EXPECT_TRUE(load_ssh_config_in(std::nullopt).empty());
  EXPECT_TRUE(load_ssh_config_in(env.home).empty());
  fs::create_directories(env.home / ".ssh" / "config");  // a folder, not a file
  EXPECT_TRUE(load_ssh_config_in(env.home).empty());
  fs::remove(env.home / ".ssh" / "config");
  spit(env.home / ".ssh" / "config", "Host caf\xE9\n");
  EXPECT_TRUE(load_ssh_config_in(env.home).empty());
  EXPECT_EQ(ssh_config_entry({}, "x", env.home, "u"), std::nullopt);
}

TEST(SshConfig, JumpSpecifications) {
  const std::vector<SshConfigBlock> blocks = parse_ssh_config(
      "Host cfg\n  HostName cfg.example\n  User cfguser\n  Port 2000\n  IdentityFile /k/cfg\n"
      "  ServerAliveInterval 7\n");
  const struct {
    const char* spec;
    SshHop hop;
  } cases[] = {
      {"plain", {"plain", "plain", 22, std::nullopt, std::nullopt, std::nullopt}},
      {"u@h:2022", {"h", "h", 2022, "u", std::nullopt, std::nullopt}},
      {"a@b@h", {"h", "h", 22, "a@b", std::nullopt, std::nullopt}},  // the user ends at the last "@"
      {"u@[fe80::1]:2200", {"fe80::1", "fe80::1", 2200, "u", std::nullopt, std::nullopt}},
      {"[fe80::1]", {"fe80::1", "fe80::1", 22, std::nullopt, std::nullopt, std::nullopt}},
      {"[fe80::1]:x", {"fe80::1", "fe80::1", 22, std::nullopt, std::nullopt, std::nullopt}},
      {"fe80::2", {"fe80::2", "fe80::2", 22, std::nullopt, std::nullopt, std::nullopt}},
      {"h:70000", {"h:70000", "h:70000", 22, std::nullopt, std::nullopt, std::nullopt}},
      {":22", {":22", ":22", 22, std::nullopt, std::nullopt, std::nullopt}},
      {"h:+22", {"h", "h", 22, std::nullopt, std::nullopt, std::nullopt}},
      {"cfg", {"cfg", "cfg.example", 2000, "cfguser", "/k/cfg", 7}},
      {"me@cfg:1", {"cfg", "cfg.example", 1, "me", "/k/cfg", 7}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> visited;
    std::vector<SshHop> out;
    resolve_jump_spec(blocks, c.spec, visited, out, std::nullopt);
    ASSERT_EQ(out.size(), 1u) << c.spec;
    EXPECT_EQ(out[0], c.hop) << c.spec;
    EXPECT_EQ(visited, std::vector<std::string>{c.hop.alias}) << c.spec;
  }
  // An alias already visited adds nothing.
  std::vector<std::string> visited{"cfg"};
  std::vector<SshHop> out;
  resolve_jump_spec(blocks, "u@cfg:9", visited, out, std::nullopt);
  EXPECT_TRUE(out.empty());
}

TEST(SshConfig, FirstValueWinsEvenWhenInvalid) {
  const auto blocks = parse_ssh_config(
      "Host h\n  Port 0x16\n  ServerAliveInterval -1\n  IdentitiesOnly yes\n"
      "Host *\n  Port 22\n  ServerAliveInterval 5\n  IdentitiesOnly no\n  IdentityFile ~/k\n  IdentityFile ~user/k\n");
  const ResolvedHost r = resolve_ssh_host(blocks, "h", fs::path("/home/u"));
  EXPECT_EQ(r.port, std::nullopt);
  EXPECT_EQ(r.server_alive_interval, std::nullopt);
  EXPECT_TRUE(r.identities_only);
  // Only "~/" is expanded; nothing is joined to a folder.
  EXPECT_EQ(r.identity_files, (std::vector<std::string>{"/home/u/k", "~user/k"}));
  EXPECT_EQ(resolve_ssh_host(blocks, "other", fs::path("/home/u")).port, 22);
  // Without a home "~/" stays as written.
  EXPECT_EQ(resolve_ssh_host(blocks, "h", std::nullopt).identity_files, (std::vector<std::string>{"~/k", "~user/k"}));
}

}  // namespace
}  // namespace orvu_transport
