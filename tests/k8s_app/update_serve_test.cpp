// The self-update commands of the real program in --serve, against a real
// HTTPS release server whose test CA reaches the program through
// SSL_CERT_FILE, with a bridge client listening to "update-available".
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "k8s_app/release_server.hpp"
#include "k8s_app/changelog.hpp"
#include "support/bridge_client.hpp"

namespace {

namespace bj = boost::json;
using orvu_test::ReleaseKeys;
using orvu_test::ReleaseServer;

TEST(UpdateServe, CheckAnnounceDismissAndNotes) {
  const auto& keys = ReleaseKeys::get();
  ReleaseServer server;
  const std::string package = "#!/bin/sh\necho 0.5.1\n";
  server.put("/pkg/new", {200, package});
  server.offer("0.5.1", "### Features\n- faster", "/pkg/new", keys.sign(package));

  orvu_test::TempDir home;
  orvu_test::ServeProcess opts;
  opts.home = home.path();
  opts.env = {{"SSL_CERT_FILE", (keys.dir / "ca.crt").string()},
              {"ORVU_TEST_UPDATER_ENDPOINT", server.endpoint()},
              {"ORVU_TEST_UPDATER_PUBKEY", keys.pubkey}};
  auto client = orvu_test::BridgeClient::start(opts);
  ASSERT_TRUE(client) << client.error();
  auto& c = **client;

  auto listener = c.listen("update-available");
  ASSERT_TRUE(listener) << listener.error();

  const std::string offered = R"({"version":"0.5.1","currentVersion":"0.5.0","notes":"### Features\n- faster"})";
  auto found = c.invoke("check_update");
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(bj::serialize(*found), offered);
  auto ev = c.next_event(*listener, std::chrono::seconds(10));
  ASSERT_TRUE(ev);
  EXPECT_EQ(bj::serialize(ev->payload), offered);

  auto status = c.invoke("update_status");
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(bj::serialize(*status), offered);
  auto notes = c.invoke("release_notes", bj::object{{"version", "0.5.1"}});
  ASSERT_TRUE(notes) << notes.error();
  EXPECT_EQ(*notes, bj::value("### Features\n- faster"));
  auto own = c.invoke("release_notes", bj::object{{"version", nullptr}});
  ASSERT_TRUE(own) << own.error();
  EXPECT_EQ(*own, bj::value(*k8s_app::changelog_section(k8s_app::builtin_changelog(), "0.5.0")));

  auto dismissed = c.invoke("dismiss_update");
  ASSERT_TRUE(dismissed) << dismissed.error();
  EXPECT_TRUE(dismissed->is_null());
  ev = c.next_event(*listener, std::chrono::seconds(10));
  ASSERT_TRUE(ev);
  EXPECT_TRUE(ev->payload.is_null());
  auto settings = bj::parse(orvu_test::read_all(home.path() / ".config/orvu/k8s/settings.json"));
  EXPECT_EQ(settings.at("updater").at("lastSeenVersion"), bj::value("0.5.1"));

  auto hint = c.invoke("take_release_notes_hint");
  ASSERT_TRUE(hint) << hint.error();
  EXPECT_TRUE(hint->is_null()) << "first launch";

  // The page may ask the updater plugin itself; it sees the same offer.
  auto plugin = c.invoke("plugin:updater|check");
  ASSERT_TRUE(plugin) << plugin.error();
  EXPECT_EQ(bj::serialize(*plugin), offered);
}

TEST(UpdateServe, UntrustedServerAndNothingToInstall) {
  const auto& keys = ReleaseKeys::get();
  ReleaseServer server;
  server.offer("0.5.0", std::nullopt, "/pkg/new", "x");
  orvu_test::TempDir home;
  orvu_test::ServeProcess opts;
  opts.home = home.path();
  opts.env = {{"ORVU_TEST_UPDATER_ENDPOINT", server.endpoint()}, {"ORVU_TEST_UPDATER_PUBKEY", keys.pubkey}};
  {  // Without the test CA the server is not trusted.
    auto client = orvu_test::BridgeClient::start(opts);
    ASSERT_TRUE(client) << client.error();
    auto r = (*client)->invoke("check_update");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("could not fetch the release manifest: ")) << r.error();
  }
  opts.env.emplace_back("SSL_CERT_FILE", (keys.dir / "ca.crt").string());
  auto client = orvu_test::BridgeClient::start(opts);
  ASSERT_TRUE(client) << client.error();
  auto r = (*client)->invoke("install_update");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Es gibt nichts zu installieren.");
  auto none = (*client)->invoke("check_update");
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->is_null());
}

}  // namespace
