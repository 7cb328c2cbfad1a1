// The self-update flow against a real HTTPS release server on loopback with a
// test CA and a minisign key made for the run.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include "k8s_app/changelog.hpp"
#include "k8s_app/command_table.hpp"
#include "k8s_app/update_commands.hpp"
#include "k8s_app/run_app.hpp"
#include "k8s_app/settings.hpp"
#include "k8s_app/release_server.hpp"
#include "platform/minisign.hpp"
#include "platform/shell/updater.hpp"
#include "support/config_env.hpp"

namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace upd = platform::shell::updater;
using namespace k8s_app;
using orvu_test::ReleaseKeys;
using orvu_test::ReleaseServer;

// ---- versions and manifests -------------------------------------------------

TEST(UpdateVersions, OrderTable) {
  struct Case {
    const char* a;
    const char* b;
    // Holds 1, 0 or -1 for `a` newer than, equal to or older than `b`. No value means that `a` is
    // not an accepted version, which differs from an order of 0.
    std::optional<int> order;
  };
  // Parts are compared as numbers, not as text: 0.10.0 beats 0.9.9, and rc.2 is older than rc.10.
  // A pre-release ranks below its release but above the release before it, a numeric identifier
  // ranks below a word, and build metadata after "+" does not count. A leading "v" is accepted,
  // while a missing third part, a leading zero and an empty pre-release are refused.
  const Case cases[] = {
      {"0.5.1", "0.5.0", 1},        {"0.5.0", "0.5.0", 0},        {"0.4.9", "0.5.0", -1},
      {"0.10.0", "0.9.9", 1},       {"1.0.0", "0.99.99", 1},      {"v0.5.1", "0.5.0", 1},
      {"0.5.1-rc.1", "0.5.1", -1},  {"0.5.1-rc.1", "0.5.0", 1},   {"0.5.1-rc.2", "0.5.1-rc.10", -1},
      {"1.0.0-alpha", "1.0.0-alpha.1", -1}, {"1.0.0-1", "1.0.0-alpha", -1}, {"0.5.0+build.7", "0.5.0", 0},
      {"0.5", "0.5.0", std::nullopt}, {"01.0.0", "0.5.0", std::nullopt}, {"0.5.x", "0.5.0", std::nullopt},
      {"", "0.5.0", std::nullopt},  {"0.5.0-", "0.5.0", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(upd::compare_versions(c.a, c.b), c.order) << c.a << " vs " << c.b;
}

TEST(UpdateManifest, ReadTable) {
  // The one package that fits the platform of the test build. Its signature is only a text at this
  // stage: reading a manifest does not verify it, so a dummy is enough.
  const std::string pkg = R"({"linux-x86_64":{"url":"https://127.0.0.1/p","signature":"c2ln"}})";
  struct Case {
    std::string body;
    std::string expect;  // "none", "update <version> <notes>" or the start of the error
  };
  // The running version is 0.5.0. The version is compared before a package is looked up: 0.4.0
  // with an empty platform list is "none", while 0.5.1 with only a Windows package is an error.
  const Case cases[] = {
      {R"({"version":"0.5.1","notes":"n","platforms":)" + pkg + "}", "update 0.5.1 n"},
      {R"({"version":"v0.6.0","platforms":)" + pkg + "}", "update 0.6.0 null"},
      {R"({"version":"0.5.0","platforms":)" + pkg + "}", "none"},
      {R"({"version":"0.4.0","platforms":{}})", "none"},
      {R"({"version":"0.5.1","platforms":{"windows-x86_64":{"url":"u","signature":"s"}}})",
       "the release 0.5.1 has no package for the platform linux-x86_64"},
      {R"({"version":"0.5.1","platforms":{"linux-x86_64":{"url":"u"}}})",
       "the release manifest is not valid: the package has no \"signature\""},
      {R"({"version":5,"platforms":{}})", "the release manifest is not valid: \"version\" is not a text"},
      {R"({"version":"latest","platforms":{}})", "the release manifest is not valid: the version \"latest\""},
      {R"(<html>Not here</html>)", "the release manifest is not valid: "},
      {R"([1,2])", "the release manifest is not valid: it is not a JSON object"},
  };
  for (const auto& c : cases) {
    // The result has three outcomes: an error, a success holding nothing when the version is not
    // newer, and a success holding the update. The branches below fold them into one text for the
    // table.
    auto r = upd::read_manifest(c.body, "0.5.0");
    std::string got;
    if (!r)
      got = r.error();
    else if (!*r)
      got = "none";
    else
      got = "update " + (*r)->version + " " + ((*r)->notes ? *(*r)->notes : "null");
    // Only the start is compared, because an error can end in details from the JSON parser that
    // the table does not pin down.
    EXPECT_TRUE(got.starts_with(c.expect)) << c.body << "\n  got: " << got;
  }
}

// ---- signatures -------------------------------------------------------------

TEST(UpdateSignature, MinisignTable) {
  const auto& k = ReleaseKeys::get();
  auto key = platform::minisign::parse_public_key(k.pubkey);
  ASSERT_TRUE(key) << key.error();
  // BuildTimeEndpointAndKey requires the same length of the built-in key, so the key made for the
  // run has the form a real build carries.
  EXPECT_EQ(k.pubkey.size(), 152u);
  const std::string data = "the new executable\n";
  std::string good = k.sign(data);
  // The trusted comment changed after signing: its own signature breaks.
  std::string sig_file = *platform::crypto::base64_decode(good);
  // `at` must be a hit, since the replacement below throws on npos. "orvu" gives way to "evil",
  // which has the same length, so nothing but the words of the comment changes in the file.
  auto at = sig_file.find("orvu test release");
  std::string forged_comment = sig_file;
  forged_comment.replace(at, 4, "evil");

  struct Case {
    const char* name;
    std::string signature;
    std::string data;
    std::string expect;  // empty: valid
  };
  // The second argument of `sign` picks the other key and the third the legacy form. Each failing
  // row spoils one thing only, so its text shows which check refused it. The truncated row keeps
  // 60 characters, a multiple of four, so it still decodes as base64 (45 bytes) and has to be
  // refused for its shape.
  const Case cases[] = {
      {"good", good, data, ""},
      {"legacy unhashed form", k.sign(data, false, true), data, ""},
      {"other data", good, data + "x", "the signature of the update package is not valid"},
      {"other key", k.sign(data, true), data, "the update package was signed with another key than the updater's public key"},
      {"forged trusted comment", platform::crypto::base64_encode(forged_comment), data,
       "the trusted comment of the update signature is not valid"},
      {"not base64", "%%%", data, "the update signature is not a minisign signature"},
      {"truncated", good.substr(0, 60), data, "the update signature is not a minisign signature"},
  };
  // One path serves the whole table and is rewritten for each row, so `verify_file` has to read
  // the bytes of the current row.
  const fs::path file = k.dir / "verify-file";
  for (const auto& c : cases) {
    auto r = platform::minisign::verify(*key, c.data, c.signature);
    EXPECT_EQ(r ? std::string() : r.error(), c.expect) << c.name;
    // The same from a file, as an install checks the downloaded bytes.
    orvu_test::write_all(file, c.data);
    // Both ways of verifying must agree down to the error text, because one expected text is used
    // for the two.
    auto f = platform::minisign::verify_file(*key, file, c.signature);
    EXPECT_EQ(f ? std::string() : f.error(), c.expect) << c.name << " (file)";
  }
  EXPECT_FALSE(platform::minisign::parse_public_key("not a key"));
  // This one is proper base64 with a comment line and a key line, but four characters of key data
  // hold three bytes at most, so the length check has to refuse it.
  EXPECT_FALSE(platform::minisign::parse_public_key(platform::crypto::base64_encode("untrusted comment: x\nRWQ=\n")));
}

TEST(UpdateConfig, BuildTimeEndpointAndKey) {
  auto c = upd::build_time_config();
  ASSERT_EQ(c.endpoints.size(), 1u);
  EXPECT_TRUE(c.endpoints[0].ends_with("/orvu/orvu-k8s-updates/releases/download/latest/latest.json")) << c.endpoints[0];
  EXPECT_TRUE(c.endpoints[0].starts_with("https://127.0.0.1:")) << "a test build points at loopback";
  EXPECT_EQ(c.pubkey.size(), 152u);
  EXPECT_EQ(c.current_version, "0.5.0");
  EXPECT_TRUE(upd::Updater::build(c));
  // Each refusal starts from a fresh copy of the working configuration with one field spoiled.
  // Without the second copy, the bad key would be hidden behind the missing endpoint.
  upd::Config none = c;
  none.endpoints.clear();
  EXPECT_EQ(upd::Updater::build(none).error(), "the updater has no update endpoint configured");
  none = c;
  none.pubkey = "abc";
  EXPECT_FALSE(upd::Updater::build(none));
}

// ---- the flow in one process -------------------------------------------------

struct Events {
  std::shared_ptr<platform::shell::PageLink> page;
  // The payloads of "update-available" delivered since the last call.
  std::vector<bj::value> take() {
    // Drains the queue without waiting, so it sees only what was queued before the call. A test
    // that wants the events of one step must empty the queue before that step. The outer payload
    // of a frame is the event and the inner one its value, which may be JSON null.
    std::vector<bj::value> out;
    while (auto frame = page->queue().try_pop()) {
      auto v = bj::parse(*frame);
      out.push_back(v.at("payload").at("payload"));
    }
    return out;
  }
};

// Runs the update commands in this process against a real shell, a loopback release server and a
// stand-alone file as the installed program. The tests keep their own pointers to the settings and
// the slot that the shell manages, so they can both prepare and inspect the state the commands
// work on.
class UpdateFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    auto loaded = load_settings(settings_path());
    settings = std::make_shared<SettingsState>(loaded.path, loaded.settings, env.base / "orvu/k8s/llm.json",
                                               orvu_agent::LlmSettings{});
    // `update_check` and the commands given only the shell find these objects through it. They are
    // the same objects as the fixture's members, not copies, so a change on either side is seen on
    // the other.
    shell.manage(settings);
    shell.manage(slot);
    configure(server.endpoint());
    events.page = shell.open_page("http://127.0.0.1/");
    // The listener is in place before any check runs; an event sent earlier would be missing from
    // the counts in the tests.
    shell.add_listener(events.page, "update-available", 7);
    fs::create_directories(env.root / "bin");
    write_all(target(), old_bytes);
    ::chmod(target().c_str(), 0755);
  }
  // The first call hands a new source to the shell; later calls overwrite the configuration inside
  // that source. This lets the failure tables undo what a row has spoiled, such as a cleared
  // endpoint list or a removed CA, by calling it again.
  void configure(std::string endpoint) {
    upd::Config c;
    c.endpoints = {std::move(endpoint)};
    c.pubkey = ReleaseKeys::get().pubkey;
    c.ca_pem = ReleaseKeys::get().ca_pem;
    c.current_version = "0.5.0";
    // Installs go to the fixture's own file in the temporary directory.
    c.target = target();
    shell.state<UpdaterSource>() ? (void)(shell.state<UpdaterSource>()->config = c)
                                 : (void)shell.manage(std::make_shared<UpdaterSource>(UpdaterSource{c}));
  }
  fs::path settings_path() const { return env.base / "orvu/k8s/settings.json"; }
  fs::path target() const { return env.root / "bin/orvu-k8s"; }
  static void write_all(const fs::path& p, std::string_view b) { orvu_test::write_all(p, b); }

  template <class T>
  T run(boost::asio::awaitable<T> aw) {
    return test_http::run(std::move(aw));
  }
  // `manual` is false for the automatic check, which respects a skipped version and stays silent
  // about a known offer, and true for one the user asked for.
  std::expected<std::optional<UpdateInfo>, std::string> check(bool manual) { return run(update_check(shell, manual)); }
  // Returns a copy made under the slot's mutex, so the caller can compare it later while the slot
  // changes.
  std::optional<UpdateInfo> pending() {
    std::lock_guard lock(slot->mutex);
    return slot->update;
  }
  // Reads the file back from disk instead of the settings in memory, so a test using it also
  // proves that the save took place.
  std::string saved_updater() {
    auto doc = bj::parse(orvu_test::slurp(settings_path()));
    return bj::serialize(doc.at("updater"));
  }
  // Serves a package and a manifest that agree: the signature is made over the same bytes that are
  // served. With no notes given, the manifest carries the default text; passing nullopt leaves
  // them null.
  void offer_good(const std::string& version, std::optional<std::string> notes = "## notes") {
    server.put("/pkg/new", {200, new_bytes});
    server.offer(version, std::move(notes), "/pkg/new", ReleaseKeys::get().sign(new_bytes));
  }
  // Names whatever lies beside the executable. An install that ends, well or badly, must leave
  // this empty, so a forgotten temporary file shows up here.
  std::vector<std::string> leftovers() {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(target().parent_path()))
      if (e.path() != target()) out.push_back(e.path().filename().string());
    return out;
  }

  orvu_test::TempConfig env;
  ReleaseServer server;
  boost::asio::io_context main_loop;
  // The shell takes its executor from `main_loop`, so the loop has to be declared first; members
  // are destroyed in reverse, and the shell then goes before it. No test here runs that loop:
  // events are read straight from the page's queue.
  platform::shell::Shell shell{main_loop.get_executor()};
  std::shared_ptr<SettingsState> settings;
  std::shared_ptr<PendingUpdate> slot = std::make_shared<PendingUpdate>();
  Events events;
  const std::string old_bytes = "#!/bin/sh\necho 0.5.0\n";
  // The filler makes the package more than 200,000 bytes long, far larger than the old program, so
  // a partly written file cannot pass for either of the two.
  const std::string new_bytes = "#!/bin/sh\necho 0.5.1\n" + std::string(200000, '#') + "\n";
};

TEST_F(UpdateFlow, AutomaticAndManualChecksDismissAndWithdrawal) {
  offer_good("0.5.1", "### Features\n- more");
  const UpdateInfo offered{"0.5.1", "0.5.0", "### Features\n- more"};
  // In this raw string `\n` stays a backslash and an "n", the JSON escape for the real line break
  // held in `offered`.
  const std::string offered_json = R"({"version":"0.5.1","currentVersion":"0.5.0","notes":"### Features\n- more"})";

  {  // The first automatic pass stores, logs and announces.
    orvu_test::LogCapture log;
    auto r = check(false);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, offered);
    EXPECT_EQ(pending(), offered);
    auto ev = events.take();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(bj::serialize(ev[0]), offered_json);
    EXPECT_EQ(bj::serialize(update_status(slot)), offered_json);
    auto text = log.take();
    EXPECT_NE(text.find("new version found"), std::string::npos) << text;
    EXPECT_NE(text.find("k8s_app_lib::updater"), std::string::npos) << text;
  }
  {  // The same offer again, automatically: silent.
    orvu_test::LogCapture log;
    // The automatic check still returns the offer; only the record and the event are left out,
    // because the slot already holds an equal one.
    EXPECT_EQ(check(false).value(), offered);
    EXPECT_TRUE(events.take().empty());
    EXPECT_EQ(log.take().find("new version found"), std::string::npos);
  }
  {  // A manual check always logs, stores and announces.
    orvu_test::LogCapture log;
    auto answer = run(check_update(&shell));
    ASSERT_TRUE(answer);
    EXPECT_EQ(bj::serialize(*answer), offered_json);
    EXPECT_EQ(events.take().size(), 1u);
    EXPECT_NE(log.take().find("new version found"), std::string::npos);
  }

  // Skipping the version: saved, withdrawn with a null event.
  ASSERT_TRUE(dismiss_update(&shell, slot, settings));
  // The skipped version is kept as `lastSeenVersion`, which the automatic check consults. The
  // other two fields must come through the save unchanged.
  EXPECT_EQ(saved_updater(), R"({"checkOnStart":true,"lastSeenVersion":"0.5.1","lastLaunchedVersion":null})");
  EXPECT_FALSE(pending());
  auto ev = events.take();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_TRUE(ev[0].is_null());

  // Automatic passes stay silent about the skipped version...
  EXPECT_EQ(check(false).value(), std::nullopt);
  EXPECT_FALSE(pending());
  EXPECT_TRUE(events.take().empty());
  // ...a manual check still offers it.
  EXPECT_EQ(check(true).value(), offered);
  // The manual check fills the slot again although 0.5.1 is still stored as skipped.
  EXPECT_EQ(pending(), offered);
  EXPECT_EQ(events.take().size(), 1u);

  // A changed offer (new notes) is a new offer for the automatic check too.
  settings->settings.updater.last_seen_version.reset();
  offer_good("0.5.1", std::nullopt);
  EXPECT_EQ(check(false).value(), (UpdateInfo{"0.5.1", "0.5.0", std::nullopt}));
  ev = events.take();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_TRUE(ev[0].at("notes").is_null());

  // The server withdraws the version: the slot empties with a null event.
  server.offer("0.5.0", std::nullopt, "/pkg/new", "x");
  // The server now offers 0.5.0, which equals the running version, so the check succeeds with
  // nothing. The signature "x" does no harm because a check does not verify it.
  EXPECT_EQ(check(false).value(), std::nullopt);
  EXPECT_FALSE(pending());
  ev = events.take();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_TRUE(ev[0].is_null());
  // Nothing pending and nothing offered: no event at all.
  EXPECT_EQ(check(false).value(), std::nullopt);
  EXPECT_TRUE(events.take().empty());

  // dismiss_update with an empty slot still announces null, and saves nothing new.
  ASSERT_TRUE(dismiss_update(&shell, slot, settings));
  EXPECT_EQ(events.take().size(), 1u);
}

TEST_F(UpdateFlow, FailuresAreTextsAndLeaveTheSlot) {
  offer_good("0.5.1");
  ASSERT_TRUE(check(false));
  // Throws away the event of the preparing check, so that the rows below can insist on an empty
  // queue.
  events.take();
  auto before = pending();

  struct Case {
    const char* name;
    // Runs after the good configuration and offer are restored, so a row describes only what it
    // breaks.
    std::function<void()> arrange;
    std::string expect;  // start of the text
    const char* record;
  };
  const std::string manifest(upd::kManifestPath);
  const Case cases[] = {
      {"server unreachable",
       [&] { configure("https://127.0.0.1:1" + manifest); },
       "could not fetch the release manifest: ", "update check failed"},
      {"manifest 404", [&] { server.put(manifest, {404, "gone"}); },
       "the update server answered the request for the release manifest with HTTP status 404", "update check failed"},
      {"manifest not JSON", [&] { server.put(manifest, {200, "{\"version\":"}); },
       "the release manifest is not valid: ", "update check failed"},
      {"untrusted certificate",
       [&] {
         configure(server.endpoint());
         auto c = shell.state<UpdaterSource>();
         c->config.ca_pem.reset();  // the system store knows no test CA
       },
       "could not fetch the release manifest: ", "update check failed"},
      {"no endpoint", [&] { shell.state<UpdaterSource>()->config.endpoints.clear(); },
       "the updater has no update endpoint configured", "updater unavailable"},
  };
  // The order matters: restore the configuration, restore the offer, then break one thing. Rows
  // would otherwise inherit the unreachable port or the broken manifest of the row before.
  for (const auto& c : cases) {
    configure(server.endpoint());
    offer_good("0.5.1");
    c.arrange();
    orvu_test::LogCapture log;
    auto r = run(check_update(&shell));
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().detail.starts_with(c.expect)) << c.name << ": " << r.error().detail;
    EXPECT_TRUE(r.error().key.empty()) << "shown as it is";
    EXPECT_NE(log.take().find(c.record), std::string::npos) << c.name;
    // A failed check must not be taken for a withdrawal: that one empties the slot and sends null,
    // while a failure says nothing about whether the offer still stands.
    EXPECT_EQ(pending(), before) << c.name;
    EXPECT_TRUE(events.take().empty()) << c.name;
  }

  // A failed save of the skipped version: the settings text, slot untouched, no event.
  settings->path = env.root / "bin/orvu-k8s/settings.json";  // below a file: cannot be written
  // The save has to come before the slot is emptied and the event is sent; otherwise a failure
  // would hide an offer that was not recorded as skipped.
  auto r = dismiss_update(&shell, slot, settings);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().key.empty());
  EXPECT_FALSE(r.error().detail.empty());
  EXPECT_EQ(pending(), before);
  EXPECT_TRUE(events.take().empty());
}

TEST_F(UpdateFlow, InstallReplacesOnlyWithAGoodSignature) {
  const auto& k = ReleaseKeys::get();
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string expect;  // empty: installed
  };
  const Case cases[] = {
      {"nothing newer", [&] { server.offer("0.5.0", std::nullopt, "/pkg/new", k.sign(new_bytes)); },
       std::string(kNothingToInstall)},
      {"signature of other bytes",
       [&] {
         // The package is served whole and the signature comes from the right key, but over other
         // bytes, so only the comparison with the downloaded content can refuse it.
         server.put("/pkg/new", {200, new_bytes});
         server.offer("0.5.1", std::nullopt, "/pkg/new", k.sign("something else"));
       },
       "the signature of the update package is not valid"},
      {"signed with another key",
       [&] {
         server.put("/pkg/new", {200, new_bytes});
         server.offer("0.5.1", std::nullopt, "/pkg/new", k.sign(new_bytes, true));
       },
       "the update package was signed with another key than the updater's public key"},
      {"package missing",
       [&] { server.offer("0.5.1", std::nullopt, "/pkg/none", k.sign(new_bytes)); },
       "the update server answered the request for the update package with HTTP status 404"},
      {"download breaks off",
       [&] {
         // The third value makes the server break off while sending the body. The signature fits
         // the whole package, so the cut is the only reason to fail.
         server.put("/pkg/cut", {200, new_bytes, true});
         server.offer("0.5.1", std::nullopt, "/pkg/cut", k.sign(new_bytes));
       },
       "the download of the update package broke off"},
      {"manifest unreachable", [&] { configure("https://127.0.0.1:1" + std::string(upd::kManifestPath)); },
       "could not fetch the release manifest: "},
  };
  for (const auto& c : cases) {
    configure(server.endpoint());
    c.arrange();
    auto r = run(install_update(&shell));
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().detail.starts_with(c.expect)) << c.name << ": " << r.error().detail;
    // Checked after each failure, since a download written straight over the executable would
    // leave a damaged program behind.
    EXPECT_EQ(orvu_test::read_all(target()), old_bytes) << c.name << ": the executable stays byte-identical";
    EXPECT_TRUE(leftovers().empty()) << c.name;
  }

  // The slot is not what install_update installs: an older offer there changes nothing.
  {
    std::lock_guard lock(slot->mutex);
    slot->update = UpdateInfo{"0.5.1", "0.5.0", std::nullopt};
  }
  // The last row left the updater pointed at an unreachable port, so the good endpoint has to be
  // restored before the install that should succeed.
  configure(server.endpoint());
  offer_good("0.5.2");
  auto r = run(install_update(&shell));
  ASSERT_TRUE(r) << r.error().detail;
  EXPECT_EQ(orvu_test::read_all(target()), new_bytes);
  struct stat st {};
  ASSERT_EQ(::stat(target().c_str(), &st), 0);
  // The replacement must carry the permissions of the file it replaces; without the execute bits
  // the updated program could not be started.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_TRUE(leftovers().empty());
  EXPECT_EQ(pending()->version, "0.5.1") << "install_update leaves the slot alone";
}

TEST_F(UpdateFlow, ConcurrentInstallsLeaveOneWholeExecutable) {
  offer_good("0.5.1");
  // One loop for three installs lets them interleave wherever one waits for the network. The
  // fixture's `run` would finish each before the next began and show nothing about overlap.
  boost::asio::io_context ioc;
  int done = 0;
  for (int i = 0; i < 3; ++i)
    boost::asio::co_spawn(ioc, install_update(&shell), [&](std::exception_ptr, platform::Result<void> r) {
      EXPECT_TRUE(r) << r.error().detail;
      ++done;
    });
  ioc.run();
  EXPECT_EQ(done, 3);
  EXPECT_EQ(orvu_test::read_all(target()), new_bytes);
  // All three report success, so no install may remove or rename a temporary file another still
  // needs, and each has to clear away its own.
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(UpdateFlow, BackgroundTaskChecksOnScheduleWhileSwitchedOn) {
  offer_good("0.5.1");
  // Both waits last milliseconds so that several passes fit into a test. The second, 20 ms, is the
  // period between passes.
  const UpdateSchedule fast{std::chrono::milliseconds(10), std::chrono::milliseconds(20)};
  boost::asio::io_context ioc;
  // The task goes on as long as the shell lives, so a plain `ioc.run()` would not return. The test
  // runs the loop in short slices instead and gives up at the deadline.
  boost::asio::co_spawn(ioc, update_on_start_task(&shell, fast), boost::asio::detached);
  // Run until three passes have asked the server.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (server.manifest_hits() < 3 && std::chrono::steady_clock::now() < deadline) ioc.run_for(std::chrono::milliseconds(5));
  ASSERT_GE(server.manifest_hits(), 3);
  EXPECT_EQ(pending(), (UpdateInfo{"0.5.1", "0.5.0", "## notes"}));
  // The first pass finds an empty slot and announces; the later ones find an equal offer there.
  EXPECT_EQ(events.take().size(), 1u) << "the repeated automatic passes are silent";

  // Switched off, read anew before each pass: no more requests but the one
  // of a pass already under way, however long it takes on a busy machine.
  {
    // The task reads this switch from the same settings object, so the change is made under its
    // mutex.
    std::lock_guard lock(settings->mutex);
    settings->settings.updater.check_on_start = false;
  }
  const int at_switch = server.manifest_hits();
  ioc.run_for(std::chrono::milliseconds(250));  // a dozen periods
  // If three requests were counted at the switch, a fourth is allowed, but the dozen or so that
  // 250 ms would otherwise bring are not.
  EXPECT_LE(server.manifest_hits(), at_switch + 1);
  ioc.stop();
}

TEST_F(UpdateFlow, CheckOnStartOffMakesNoRequest) {
  offer_good("0.5.1");
  {
    // Switched off before the task is started, so even its first pass has to read the setting.
    std::lock_guard lock(settings->mutex);
    settings->settings.updater.check_on_start = false;
  }
  boost::asio::io_context ioc;
  boost::asio::co_spawn(ioc, update_on_start_task(&shell, {std::chrono::milliseconds(1), std::chrono::milliseconds(5)}),
                        boost::asio::detached);
  // With a period of 5 ms this leaves time for up to about 40 passes, enough for a wrongly made
  // request to show.
  ioc.run_for(std::chrono::milliseconds(200));
  EXPECT_EQ(server.manifest_hits(), 0);
  EXPECT_FALSE(pending());
}

TEST(UpdateTask, EndsWhenItsShellIsGone) {
  ReleaseServer server;
  boost::asio::io_context main_loop, ioc;
  auto shell = std::make_unique<platform::shell::Shell>(main_loop.get_executor());
  // No CA is set, because the test expects that no request is made.
  upd::Config c;
  c.endpoints = {server.endpoint()};
  c.pubkey = ReleaseKeys::get().pubkey;
  shell->manage(std::make_shared<UpdaterSource>(UpdaterSource{c}));
  shell->manage(std::make_shared<PendingUpdate>());
  boost::asio::co_spawn(ioc, update_on_start_task(shell.get(), {std::chrono::milliseconds(5), std::chrono::milliseconds(5)}),
                        boost::asio::detached);
  // The loop has not run yet, so the shell is gone before the task has done any of its work.
  shell.reset();
  // Five seconds is only the upper limit: `run_for` returns early once no work is left. It marks
  // the loop as stopped in that case but not when the time runs out, which is what the next check
  // relies on.
  ioc.run_for(std::chrono::seconds(5));
  EXPECT_TRUE(ioc.stopped()) << "the task ended by itself";
  EXPECT_EQ(server.manifest_hits(), 0);
}

// ---- release notes ------------------------------------------------------------

TEST(UpdateChangelog, SectionsByTheHeadingRule) {
  // The first two headings begin with the same characters as "## 0.5.0", so a search for that
  // prefix alone would pick the wrong section. Carriage returns are mixed in, and 0.4.0 is
  // followed by the next heading without a blank line.
  const std::string doc =
      "# Changelog\n\nPreamble.\n\n## 0.5.0.1 — 1 January 2027\n\n### Fixed\n- not this\n"
      "## 0.5.01 — 1 January 2027\n- nor this\n"
      "## 0.5.0 — 14 September 2026\r\n\n### Features\r\n- a\n\n### Fixed\n- b\n\n"
      "## 0.4.0 — 26 August 2026\n- c\n## 0.3.0 — 1 August 2026\n   \n\n## 0.2.0\n- d";
  // A "###" heading belongs to the section and only the next "## " ends it. Carriage returns are
  // dropped and blank lines at both ends trimmed, while the one in the middle stays.
  EXPECT_EQ(changelog_section(doc, "0.5.0"), "### Features\n- a\n\n### Fixed\n- b");
  EXPECT_EQ(changelog_section(doc, "0.4.0"), "- c");
  EXPECT_EQ(changelog_section(doc, "0.3.0"), std::nullopt) << "white space only";
  EXPECT_EQ(changelog_section(doc, "0.2.0"), "- d") << "heading without a date, last section";
  EXPECT_EQ(changelog_section(doc, "0.1.0"), std::nullopt);
  EXPECT_EQ(changelog_section(doc, "0.5"), std::nullopt) << "0.5 is followed by a dot";
}

TEST(UpdateChangelog, BuiltInDocument) {
  auto doc = builtin_changelog();
  EXPECT_TRUE(doc.starts_with("# Changelog\n"));
  EXPECT_EQ(doc.find('\r'), std::string_view::npos);
  std::vector<std::string> headings;
  std::size_t at = 0;
  // The line break and the space in the pattern keep "###" headings out. The search goes on from
  // the end of the heading, whose line break may itself begin the next match.
  while ((at = doc.find("\n## ", at)) != std::string_view::npos) {
    auto end = doc.find('\n', at + 1);
    headings.emplace_back(doc.substr(at + 1, end - at - 1));
    at = end;
  }
  // The full list in order, newest first, so adding a release to the changelog means extending it
  // here too.
  EXPECT_EQ(headings, (std::vector<std::string>{
                          "## 0.5.0 — 14 September 2026", "## 0.4.0 — 26 August 2026", "## 0.3.0 — 26 August 2026",
                          "## 0.2.1 — 25 August 2026", "## 0.2.0 — 25 August 2026", "## 0.1.0 — 24 August 2026"}));
  auto s = changelog_section(doc, "0.5.0");
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->starts_with("### Features\n")) << *s;
  EXPECT_EQ(s->find("## 0.4.0"), std::string::npos);
}

TEST_F(UpdateFlow, ReleaseNotesAnswers) {
  // Taken from the built-in document, so the expectations below hold when the wording of the notes
  // changes.
  auto own = changelog_section(builtin_changelog(), "0.5.0");
  ASSERT_TRUE(own);
  // No version asked for means the running one, 0.5.0.
  EXPECT_EQ(release_notes(std::nullopt, slot), own);
  EXPECT_EQ(release_notes("0.5.0", slot), own);
  EXPECT_EQ(release_notes("0.4.0", slot), std::nullopt) << "only the running version comes from the changelog";
  EXPECT_EQ(release_notes("0.5.1", slot), std::nullopt);
  {
    std::lock_guard lock(slot->mutex);
    slot->update = UpdateInfo{"0.5.1", "0.5.0", "pending notes"};
  }
  // A version other than the running one is answered from the slot, and only if the slot holds
  // that very version.
  EXPECT_EQ(release_notes("0.5.1", slot), "pending notes");
  {
    std::lock_guard lock(slot->mutex);
    slot->update = UpdateInfo{"0.5.1", "0.5.0", std::nullopt};
  }
  EXPECT_EQ(release_notes("0.5.1", slot), std::nullopt);
}

TEST_F(UpdateFlow, ReleaseNotesHintOncePerVersion) {
  // Fresh installation: null, and the version is remembered.
  EXPECT_EQ(take_release_notes_hint(settings), std::nullopt);
  EXPECT_EQ(saved_updater(), R"({"checkOnStart":true,"lastSeenVersion":null,"lastLaunchedVersion":"0.5.0"})");
  // The next launch: null again.
  auto again = load_settings(settings_path());
  // Built from the saved file, as a new launch would do it, so the remembered version has to
  // survive on disk.
  auto next = std::make_shared<SettingsState>(again.path, again.settings, env.base / "llm.json", orvu_agent::LlmSettings{});
  EXPECT_EQ(take_release_notes_hint(next), std::nullopt);
  // After an update from 0.4.0 (or a launch of an older one after a newer): once.
  for (const char* before : {"0.4.0", "0.6.0"}) {
    // The fields are the start-up check, the skipped version and the last launched version. With
    // 0.6.0 as the last one, the hint shows that any difference from the running version counts,
    // not only a step up.
    next->settings.updater = {false, "0.4.1", std::string(before)};
    EXPECT_EQ(take_release_notes_hint(next), "0.5.0") << before;
    EXPECT_EQ(take_release_notes_hint(next), std::nullopt) << before;
    // Writing the launched version must leave the other two fields as they were, hence the values
    // that differ from the defaults.
    EXPECT_EQ(saved_updater(), R"({"checkOnStart":false,"lastSeenVersion":"0.4.1","lastLaunchedVersion":"0.5.0"})");
  }
  // A failed save is ignored: the answer stands, the hint comes again next launch.
  next->settings.updater.last_launched_version = "0.4.0";
  next->path = env.root / "bin/orvu-k8s/settings.json";
  EXPECT_EQ(take_release_notes_hint(next), "0.5.0");
}

TEST(UpdateCommands, RowsInTheTable) {
  auto table = build_command_table();
  EXPECT_TRUE(table->duplicates().empty());
  struct Case {
    const char* name;
    Mode mode;
    // The argument keys a command reads, compared in order, so swapping two of them in the table
    // fails the test as well.
    std::vector<std::string> reads;
  };
  const Case cases[] = {
      {"update_status", Mode::Sync, {"state"}},
      {"check_update", Mode::Async, {"application"}},
      {"install_update", Mode::Async, {"application"}},
      {"dismiss_update", Mode::Sync, {"application", "state", "settings"}},
      {"release_notes", Mode::Sync, {"version", "state"}},
      {"take_release_notes_hint", Mode::Sync, {"settings"}},
  };
  for (const auto& c : cases) {
    auto* row = table->find(c.name);
    // Stops the test here, because the row is dereferenced in the lines that follow.
    ASSERT_NE(row, nullptr) << c.name;
    EXPECT_EQ(row->mode, c.mode) << c.name;
    std::vector<std::string> keys;
    for (const auto& p : row->reads) keys.push_back(p.key);
    EXPECT_EQ(keys, c.reads) << c.name;
  }
}

}  // namespace
