// set_prometheus_token from the outside: the real program in --serve mode
// with its own private keyring (tests/keyring), entries read back with
// secret-tool; a stopped keyring and a missing session bus give the store's
// text; the token reaches no log line and no file.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "support/keyring_fixture.hpp"
#include "support/serve_home.hpp"

namespace {

namespace bj = boost::json;
using orvu_test::KeyringFixture;

const std::string kCurrent = "dev.zelto.orvu.k8s.prometheus";
const std::string kOld = "dev.zelto.orvu.prometheus";

std::unique_ptr<KeyringFixture> keyring() {
  std::string error;
  auto k = KeyringFixture::start(error);
  EXPECT_TRUE(k) << error;
  return k;
}

bool any_file_contains(const std::filesystem::path& dir, const std::string& text) {
  for (const auto& f : std::filesystem::recursive_directory_iterator(dir))
    if (f.is_regular_file() && orvu_test::slurp(f.path()).find(text) != std::string::npos) return true;
  return false;
}

}  // namespace

TEST(PrometheusTokenServe, StoresTrimmedAndRemovesThroughTheBridge) {
  auto k = keyring();
  ASSERT_TRUE(k);
  k->seed(kOld, "ctx1", "old-token");
  orvu_test::ServeHome home;
  auto env = k->env();
  env.emplace_back("ORVU_LOG", "trace");
  auto c = home.start(env);
  ASSERT_TRUE(c);
  const std::string token = "tok-8c1f-secret";

  EXPECT_EQ(orvu_test::invoke_ok(*c, "set_prometheus_token", {{"id", "ctx1"}, {"token", " " + token + " "}}), bj::value(true));
  EXPECT_EQ(k->lookup(kCurrent, "ctx1"), token);
  EXPECT_EQ(orvu_test::invoke_ok(*c, "set_prometheus_token", {{"id", "ctx1"}, {"token", "   "}}), bj::value(false));
  EXPECT_FALSE(k->lookup(kCurrent, "ctx1").has_value());
  EXPECT_EQ(orvu_test::invoke_ok(*c, "set_prometheus_token", {{"id", "ctx1"}, {"token", token}}), bj::value(true));
  EXPECT_EQ(orvu_test::invoke_ok(*c, "set_prometheus_token", {{"id", "ctx1"}, {"token", nullptr}}), bj::value(false));
  EXPECT_EQ(orvu_test::invoke_ok(*c, "set_prometheus_token", {{"id", "ctx1"}}), bj::value(false));
  EXPECT_FALSE(k->lookup(kCurrent, "ctx1").has_value());
  EXPECT_EQ(k->lookup(kOld, "ctx1"), "old-token") << "the old entry is left alone";
  // Any id is taken as it is.
  EXPECT_EQ(orvu_test::invoke_ok(*c, "set_prometheus_token", {{"id", "no such context"}, {"token", token}}),
            bj::value(true));
  EXPECT_EQ(k->lookup(kCurrent, "no such context"), token);

  for (const auto& l : c->stdout_lines()) EXPECT_EQ(l.find(token), std::string::npos) << l;
  for (const auto& l : c->stderr_lines()) EXPECT_EQ(l.find(token), std::string::npos) << l;
  EXPECT_FALSE(any_file_contains(home.dir.path(), token));
}

TEST(PrometheusTokenServe, UnavailableStoreAnswersTheStoresText) {
  auto k = keyring();
  ASSERT_TRUE(k);
  k->stop_keyring();
  orvu_test::ServeHome home;
  struct Case {
    std::string name;
    orvu_test::EnvList env;
    std::string text;
  } cases[] = {
      {"stopped keyring", k->env(),
       "Schlüsselbund nicht verfügbar: The name org.freedesktop.secrets was not provided by any .service files"},
      {"no session bus", {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/orvu-test-bus"}, {"DISPLAY", ""}},
       "Schlüsselbund nicht verfügbar: Could not connect: No such file or directory"},
  };
  for (const auto& c : cases) {
    auto client = home.start(c.env);
    ASSERT_TRUE(client) << c.name;
    for (const char* lang : {"de", "en"}) {
      orvu_test::invoke_ok(*client, "set_language", {{"language", lang}});
      for (bj::value token : {bj::value("abc"), bj::value(nullptr)}) {
        auto r = client->invoke("set_prometheus_token", {{"id", "ctx1"}, {"token", token}});
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error(), c.text) << c.name << " " << lang;
      }
    }
  }
}
