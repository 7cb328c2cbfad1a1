// The self-update commands of the real program in --serve, against a real
// HTTPS release server whose test CA reaches the program through
// SSL_CERT_FILE, with a bridge client listening to "update-available".
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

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

// Installing replaces the file the program was started from; a second
// install in the same run replaces it again, although the running image is
// by then an unlinked file.
TEST(UpdateServe, InstallReplacesTheProgramFileEachTime) {
  const auto& keys = ReleaseKeys::get();
  ReleaseServer server;
  orvu_test::TempDir dir;
  const auto program = dir.path() / "orvu-k8s";
  std::error_code ec;
  std::filesystem::create_hard_link(orvu_test::default_executable(), program, ec);
  if (ec) std::filesystem::copy_file(orvu_test::default_executable(), program);

  orvu_test::TempDir home;
  orvu_test::ServeProcess opts;
  opts.home = home.path();
  opts.executable = program;
  opts.env = {{"SSL_CERT_FILE", (keys.dir / "ca.crt").string()},
              {"ORVU_TEST_UPDATER_ENDPOINT", server.endpoint()},
              {"ORVU_TEST_UPDATER_PUBKEY", keys.pubkey}};
  auto client = orvu_test::BridgeClient::start(opts);
  ASSERT_TRUE(client) << client.error();

  for (const std::string version : {"0.5.1", "0.5.2"}) {
    const std::string package = "#!/bin/sh\necho " + version + "\n";
    server.put("/pkg/" + version, {200, package});
    server.offer(version, std::nullopt, "/pkg/" + version, keys.sign(package));
    auto r = (*client)->invoke("install_update");
    ASSERT_TRUE(r) << version << ": " << r.error();
    EXPECT_EQ(orvu_test::read_all(program), package);
    std::vector<std::string> names;
    for (auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"orvu-k8s"}) << version;
  }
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

TEST(UpdateServe, BackgroundCheckAfterLaunchAnnouncesOnce) {
  const auto& keys = ReleaseKeys::get();
  // Nothing offered until the test listens: the passes before find a 404 and
  // stay quiet, so the announcement cannot come before anyone hears it.
  ReleaseServer server;
  server.put("/pkg/new", {200, "new"});
  orvu_test::TempDir home;
  orvu_test::ServeProcess opts;
  opts.home = home.path();
  // The first pass 1.5 s after launch (30 s in the product), then every 0.2 s.
  opts.env = {{"SSL_CERT_FILE", (keys.dir / "ca.crt").string()},
              {"ORVU_TEST_UPDATER_ENDPOINT", server.endpoint()},
              {"ORVU_TEST_UPDATER_PUBKEY", keys.pubkey},
              {"ORVU_TEST_UPDATE_SCHEDULE_MS", "1500,200"}};
  const auto launched = std::chrono::steady_clock::now();
  auto client = orvu_test::BridgeClient::start(opts);
  ASSERT_TRUE(client) << client.error();
  auto& c = **client;
  auto listener = c.listen("update-available");
  ASSERT_TRUE(listener) << listener.error();
  server.offer("0.5.1", "notes", "/pkg/new", keys.sign("new"));

  const std::string offered = R"({"version":"0.5.1","currentVersion":"0.5.0","notes":"notes"})";
  auto ev = c.next_event(*listener, std::chrono::seconds(20));
  ASSERT_TRUE(ev) << "the announcement of the automatic pass";
  EXPECT_EQ(bj::serialize(ev->payload), offered);
  auto status = c.invoke("update_status");
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(bj::serialize(*status), offered);
  // No request before the first pass: a busy machine makes a timer late,
  // never early.
  auto first = server.first_manifest_hit();
  ASSERT_TRUE(first);
  EXPECT_GE(*first - launched, std::chrono::milliseconds(1500)) << "no request before the first pass";
  // Further passes with the same manifest are silent.
  const int announced = server.manifest_hits();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (server.manifest_hits() < announced + 3 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_GE(server.manifest_hits(), announced + 3) << "three more automatic passes";
  EXPECT_FALSE(c.next_event(*listener, std::chrono::milliseconds(300)));

  // Switched off through the settings command: the passes stop asking. Only
  // a pass already under way may still reach the server, however long its
  // request takes on a busy machine.
  auto off = c.invoke("set_updater_settings",
                      bj::object{{"updater", bj::object{{"checkOnStart", false}, {"lastSeenVersion", nullptr},
                                                         {"lastLaunchedVersion", nullptr}}}});
  ASSERT_TRUE(off) << off.error();
  const int at_switch = server.manifest_hits();
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // six periods
  EXPECT_LE(server.manifest_hits(), at_switch + 1);
}

TEST(UpdateServe, CheckOnStartOffAtLaunchMakesNoRequest) {
  const auto& keys = ReleaseKeys::get();
  ReleaseServer server;
  server.offer("0.5.1", std::nullopt, "/pkg/new", keys.sign("new"));
  orvu_test::TempDir home;
  orvu_test::write_all_dirs(home.path() / ".config/orvu/k8s/settings.json",
                            R"({"updater":{"checkOnStart":false,"lastSeenVersion":null,"lastLaunchedVersion":null}})");
  orvu_test::ServeProcess opts;
  opts.home = home.path();
  opts.env = {{"SSL_CERT_FILE", (keys.dir / "ca.crt").string()},
              {"ORVU_TEST_UPDATER_ENDPOINT", server.endpoint()},
              {"ORVU_TEST_UPDATER_PUBKEY", keys.pubkey},
              {"ORVU_TEST_UPDATE_SCHEDULE_MS", "50,100"}};
  auto client = orvu_test::BridgeClient::start(opts);
  ASSERT_TRUE(client) << client.error();
  auto settings = (*client)->invoke("get_settings");
  ASSERT_TRUE(settings) << settings.error();
  ASSERT_EQ(settings->at("updater").at("checkOnStart"), bj::value(false));
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_EQ(server.manifest_hits(), 0);
  // The user may still ask.
  auto found = (*client)->invoke("check_update");
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->at("version"), bj::value("0.5.1"));
  EXPECT_EQ(server.manifest_hits(), 1);
}

}  // namespace
