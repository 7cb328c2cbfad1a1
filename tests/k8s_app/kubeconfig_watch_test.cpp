// The kubeconfig watcher and the periodic contexts-changed task inside one
// process: real inotify on files in a private HOME, a real shell page that
// listens to "contexts-changed", real timers (settle and poll times scaled
// down where the exact value is not what a test is about).
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "k8s_app/contexts_changed.hpp"
#include "k8s_app/kubeconfig_watch.hpp"
#include "k8s_core/app_state.hpp"
#include "k8s_core/context_store.hpp"
#include "platform/channels.hpp"
#include "platform/runtime.hpp"
#include "support/config_env.hpp"

namespace k8s_app {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
namespace rt = platform::runtime;
namespace fw = platform::fswatch;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using orvu_test::EnvVar;
using orvu_test::spit;
using orvu_test::TempConfig;

// The scaled settle time of these tests, and how long "nothing comes" is
// watched for: several settle times, so a reload that was due has happened.
constexpr auto kSettle = 150ms;
// 4 * 150 ms = 600 ms.
constexpr auto kQuiet = 4 * kSettle;
// Bound for what must come; a fault fails, never hangs.
constexpr auto kBound = 10s;

// All contexts share the one cluster "c", so another server changes every context's address while
// the names stay as they were.
std::string kubeconfig(const std::vector<std::string>& contexts, const std::string& server = "https://127.0.0.1:1") {
  std::string y = "apiVersion: v1\nkind: Config\nclusters:\n- name: c\n  cluster:\n    server: " + server + "\ncontexts:\n";
  for (const auto& c : contexts) y += "- name: " + c + "\n  context:\n    cluster: c\n";
  return y;
}

// ---- the notifier's handler ----------------------------------------------------

TEST(KubeconfigEvent, SignalsOncePerEventThatNamesAWatchedFile) {
  // The notices below are built by hand, so none of these paths has to exist on disk.
  const fs::path config = "/h/.kube/config", other = "/x/other.yaml";
  const std::vector<fs::path> watched = {config, other};
  struct Case {
    const char* name;
    fw::Notice notice;
    std::size_t signals;
  };
  const std::vector<Case> cases = {
      {"written", fw::Event{fw::EventKind::Modify, {config}}, 1},
      {"created", fw::Event{fw::EventKind::Create, {other}}, 1},
      {"deleted", fw::Event{fw::EventKind::Remove, {config}}, 1},
      {"renamed onto it", fw::Event{fw::EventKind::Rename, {"/h/.kube/config.tmp", config}}, 1},
      {"renamed away", fw::Event{fw::EventKind::Rename, {config, "/h/.kube/config.bak"}}, 1},
      {"both ends watched: still one", fw::Event{fw::EventKind::Rename, {config, other}}, 1},
      {"attributes", fw::Event{fw::EventKind::Attributes, {other}}, 1},
      {"another file of the folder", fw::Event{fw::EventKind::Create, {"/h/.kube/cache"}}, 0},
      {"the folder itself", fw::Event{fw::EventKind::Attributes, {"/h/.kube"}}, 0},
      {"a longer name", fw::Event{fw::EventKind::Modify, {"/h/.kube/config.lock"}}, 0},
      {"an error of the notifier", std::unexpected(platform::Error::make(std::string(fw::kQueueOverflow))), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh queue for each case, so its size counts the signals of that case alone.
    auto ch = rt::queue::channel<ChangeSignal>(kUnboundedSignals);
    on_kubeconfig_event(watched, ch.first, c.notice);
    EXPECT_EQ(ch.second.size(), c.signals);
  }
}

TEST(KubeconfigEvent, WatchedFilesAreAbsoluteNormalisedAndTheirFoldersListedOnce) {
  const fs::path cwd = fs::current_path();
  // Five entries fold into three: "/a/b/../b/config" and "./rel/config" normalise to paths already
  // in the list, and the order of first appearance is kept. The two files in /a/b then share one
  // folder, which leaves two folders for three files.
  auto files = watched_files({"rel/config", "/a/b/config", "/a/b/../b/config", "/a/b/other", "./rel/config"});
  EXPECT_EQ(files, (std::vector<fs::path>{cwd / "rel/config", "/a/b/config", "/a/b/other"}));
  EXPECT_EQ(watched_directories(files), (std::vector<fs::path>{cwd / "rel", "/a/b"}));
  EXPECT_TRUE(watched_directories(watched_files({})).empty());
}

// ---- the debounce loop ----------------------------------------------------------

struct Debounce {
  // Declared first and therefore destroyed last, after the queue ends and the handle that belong
  // to the loop running on it.
  rt::Runtime runtime{2};
  // Holds the only sender of the raw queue. It is optional so that a test can close the queue with
  // reset() while the rest of the fixture lives on.
  std::optional<SignalSender> raw;
  SignalReceiver settled;
  rt::JoinHandle<void> loop;

  explicit Debounce(rt::Duration settle) {
    auto r = rt::queue::channel<ChangeSignal>(kUnboundedSignals);
    auto s = rt::queue::channel<ChangeSignal>(kUnboundedSignals);
    raw.emplace(std::move(r.first));
    settled = std::move(s.second);
    // The loop takes over the raw receiver and the settled sender; the fixture keeps the opposite
    // ends. When the loop ends, its sender goes with it, and that is how a test sees the settled
    // queue close.
    loop = rt::spawn(runtime.executor(), kubeconfig_debounce_loop(std::move(r.second), std::move(s.first), settle));
  }
  // The assertion returns from this helper only; the calling test runs on after a failed send.
  void signal() { ASSERT_EQ(raw->try_send(ChangeSignal{}), rt::TrySend::Sent); }
  // Settled signals that arrive within `window`, with their arrival times.
  std::vector<Clock::time_point> settled_within(rt::Duration window) {
    // The times are those of reading, not of sending: up to about 2 ms late in the loop, and later
    // still for a signal that was already waiting when the call began.
    std::vector<Clock::time_point> at;
    auto until = Clock::now() + window;
    while (Clock::now() < until) {
      if (settled.try_recv()) at.push_back(Clock::now());
      std::this_thread::sleep_for(2ms);
    }
    return at;
  }
  // Polls instead of joining, so a loop that never ends gives false after the bound and the test
  // fails without hanging.
  bool ended_within(rt::Duration bound) {
    auto until = Clock::now() + bound;
    while (!loop.is_finished() && Clock::now() < until) std::this_thread::sleep_for(2ms);
    return loop.is_finished();
  }
};

TEST(KubeconfigDebounce, OneSettledSignalPerBurstASettleTimeAfterItsLastSignal) {
  constexpr auto settle = 200ms;
  struct Case {
    const char* name;
    std::vector<std::chrono::milliseconds> gaps;  // before each signal after the first
    std::size_t settled;
  };
  // Each signal restarts the wait. With gaps of 120 ms the last of four signals comes at 360 ms,
  // past the 200 ms settle time, yet no gap reaches 200 ms, so one settled signal follows at about
  // 560 ms. In the last case the gap is 3 * 200 = 600 ms: the first burst settles at about 250 ms,
  // long before the signal at 650 ms starts the second.
  const std::vector<Case> cases = {
      {"a single signal", {}, 1},
      {"three signals 50 ms apart", {50ms, 50ms}, 1},
      {"a burst longer than the settle time, each gap shorter", {120ms, 120ms, 120ms}, 1},
      {"signals at the same moment", {0ms, 0ms, 0ms}, 1},
      {"two bursts apart", {50ms, 3 * settle}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Debounce d(settle);
    d.signal();
    auto last = Clock::now();
    for (auto gap : c.gaps) {
      std::this_thread::sleep_for(gap);
      d.signal();
      last = Clock::now();
    }
    // The first of two bursts has settled by now and waits in the queue, so its recorded time says
    // nothing about the delay. That is why only the last entry is compared with the time of the
    // last signal.
    auto at = d.settled_within(settle + 1s);
    ASSERT_EQ(at.size(), c.settled);
    // Never before the settle time has passed since the burst's last signal.
    EXPECT_GE(at.back() - last, settle - 5ms);
    // At most 1000 ms after the last signal, which leaves room for a loaded machine and still lies
    // inside the 1200 ms that were watched.
    EXPECT_LT(at.back() - last, settle + 800ms);
  }
}

TEST(KubeconfigDebounce, EndsWhenTheRawQueueClosesAndDropsAnUnsettledBurst) {
  for (bool settling : {false, true}) {
    SCOPED_TRACE(settling ? "while settling" : "while idle");
    // Much longer than the 50 ms slept below, so in the second round the burst is still unsettled
    // when the queue closes.
    Debounce d(300ms);
    if (settling) d.signal();
    std::this_thread::sleep_for(50ms);
    d.raw.reset();
    ASSERT_TRUE(d.ended_within(kBound));
    // The loop's settled sender is gone with it; nothing was sent.
    auto r = d.settled.try_recv();
    ASSERT_FALSE(r);
    // An error alone could also mean an empty queue whose sender still lives; closed shows that
    // the loop has let go of it.
    EXPECT_TRUE(r.error().is_closed());
  }
}

TEST(KubeconfigDebounce, GoesOnWhenNobodyTakesTheSettledSignals) {
  Debounce d(50ms);
  // Assigning an empty receiver destroys the old one, so what the loop sends from here on has no
  // taker.
  d.settled = SignalReceiver();  // the reload side is gone
  d.signal();
  std::this_thread::sleep_for(150ms);
  // The first signal had three settle times to run into the missing receiver. This second one
  // takes the loop through the same path again before its state is checked.
  d.signal();
  std::this_thread::sleep_for(150ms);
  EXPECT_FALSE(d.loop.is_finished());
  d.raw.reset();
  EXPECT_TRUE(d.ended_within(kBound));
}

// ---- the watcher and the periodic task over a real store ---------------------

// The inotify watches this process holds, as the kernel lists them.
std::size_t inotify_watches() {
  // Counts one line per watch over all descriptors of the process, so watches held outside the
  // current World count as well. If the directory can't be opened, the result is 0.
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator("/proc/self/fdinfo", ec)) {
    std::ifstream in(fd.path());
    for (std::string line; std::getline(in, line);)
      if (line.rfind("inotify wd:", 0) == 0) ++n;
  }
  return n;
}

// A launch in miniature: the private HOME's kubeconfig loaded into a store
// registered with a real shell, one page listening to "contexts-changed".
struct World {
  TempConfig cfg;
  EnvVar kubeconfig_var{"KUBECONFIG", std::nullopt};
  boost::asio::io_context io;
  platform::shell::Shell shell{io.get_executor()};
  std::shared_ptr<k8s_core::AppState> state;
  std::shared_ptr<platform::shell::PageLink> page;
  std::vector<fs::path> watch_list;
  rt::Runtime runtime{2};  // last: stopped before the shell goes
  rt::JoinHandle<void> task;

  // Kept in step with the HOME of cfg; tests write this file before launch when it has to be
  // discovered.
  fs::path config() const { return cfg.home / ".kube" / "config"; }

  // Builds the store from whatever the HOME holds now (the "launch").
  void launch() {
    state = std::make_shared<k8s_core::AppState>(
        k8s_core::make_context_store(cfg.base / "orvu/k8s/contexts.json", k8s_core::Document{}));
    {
      std::lock_guard lock(state->store_mutex);
      k8s_core::load_kubeconfigs(state->store);
      // The list is fixed here. Files that enter the store afterwards are not added to it, which
      // several tests below depend on.
      watch_list = k8s_core::discover_kubeconfig_paths(state->store);
    }
    shell.manage(state);
    page = shell.open_page("http://127.0.0.1:1/");
    // The page has to listen before a task starts, otherwise it would miss the first broadcast.
    shell.add_listener(page, std::string(kContextsChangedEvent), 7);
  }
  // Starts the watcher and waits until the kernel holds `watches` watches
  // of this process (a save before that would go unnoticed).
  void start_watcher(rt::Duration settle = kSettle, std::size_t watches = 1) {
    // Needs launch() first, which registers the state and fills watch_list. The handle is shared
    // with start_poller, so a World follows one task at a time.
    task = rt::spawn(runtime.executor(), kubeconfig_watch_task(&shell, watch_list, settle));
    auto until = Clock::now() + kBound;
    while (inotify_watches() < watches && Clock::now() < until) std::this_thread::sleep_for(2ms);
    // At least, not exactly, because the count covers the whole process. With watches = 0 the loop
    // above is skipped and this holds at once; such callers have to allow for the task's start
    // themselves.
    ASSERT_GE(inotify_watches(), watches);
  }
  void start_poller(rt::Duration period) { task = rt::spawn(runtime.executor(), contexts_changed_task(&shell, period)); }

  // Payloads of "contexts-changed" delivered so far.
  std::vector<bj::object> take() {
    std::vector<bj::object> out;
    // Empties the queue without waiting. Each frame wraps the event: the outer payload holds the
    // event's name and, in its own payload, the snapshot.
    while (auto frame = page->queue().try_pop()) {
      auto v = bj::parse(*frame).as_object();
      EXPECT_EQ(v.at("payload").at("event"), "contexts-changed");
      out.push_back(v.at("payload").at("payload").as_object());
    }
    return out;
  }
  // Takes a single frame and leaves later ones queued, so a quiet_period() after it still finds a
  // second broadcast. Returns nothing when the bound passes.
  std::optional<bj::object> next(rt::Duration bound = kBound) {
    auto until = Clock::now() + bound;
    while (Clock::now() < until) {
      if (auto f = page->queue().try_pop()) return bj::parse(*f).at("payload").at("payload").as_object();
      std::this_thread::sleep_for(2ms);
    }
    return std::nullopt;
  }
  // Also returns frames that were queued before the call, so an empty result rules out an extra
  // broadcast from earlier as well.
  std::vector<bj::object> quiet_period(rt::Duration d = kQuiet) {
    std::this_thread::sleep_for(d);
    return take();
  }
};

// contextName -> id of a broadcast snapshot.
std::map<std::string, std::string> ids_of(const bj::object& snapshot) {
  // Keyed by name alone: if two sources had a context of the same name, the later entry would
  // replace the earlier.
  std::map<std::string, std::string> out;
  for (const auto& e : snapshot.at("contexts").as_array())
    out[std::string(e.at("contextName").as_string())] = std::string(e.at("id").as_string());
  return out;
}
std::set<std::string> names_of(const bj::object& snapshot) {
  std::set<std::string> out;
  for (const auto& [name, id] : ids_of(snapshot)) out.insert(name);
  return out;
}

TEST(KubeconfigWatch, EachWayOfSavingTheFileReloadsOnceAndOtherFilesNever) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& config)> save;
    // An empty set is not the same as none: it asks for a broadcast whose context list is empty,
    // as after a deletion.
    std::optional<std::set<std::string>> after;  // the broadcast's contexts; none: no broadcast
  };
  // Changed permissions leave the contexts as they were and still give a broadcast, so the watcher
  // reports every reload and not just a different list. The file stays readable for its owner in
  // that case, which is why both contexts remain.
  const std::vector<Case> cases = {
      {"written in place", [](const fs::path& p) { spit(p, kubeconfig({"one", "two", "three"})); },
       std::set<std::string>{"one", "two", "three"}},
      {"written to a temporary file, renamed onto it",
       [](const fs::path& p) {
         // The temporary file lies in the watched folder too, but its name is not a watched one;
         // the rename onto the config is what counts.
         spit(p.string() + ".tmp", kubeconfig({"renamed"}));
         fs::rename(p.string() + ".tmp", p);
       },
       std::set<std::string>{"renamed"}},
      {"renamed away", [](const fs::path& p) { fs::rename(p, p.string() + ".bak"); }, std::set<std::string>{}},
      {"deleted", [](const fs::path& p) { fs::remove(p); }, std::set<std::string>{}},
      {"permissions changed", [](const fs::path& p) { fs::permissions(p, fs::perms::owner_read); },
       std::set<std::string>{"one", "two"}},
      {"another file of the folder", [](const fs::path& p) { spit(p.parent_path() / "notes.txt", "x"); },
       std::nullopt},
      {"a subfolder's file", [](const fs::path& p) { spit(p.parent_path() / "cache" / "x.json", "{}"); },
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new World for each case, so every save starts from the same two contexts and from a
    // watcher of its own.
    World w;
    // Before launch(), since only files found there are watched.
    spit(w.config(), kubeconfig({"one", "two"}));
    w.launch();
    w.start_watcher();
    c.save(w.config());
    if (!c.after) {
      EXPECT_TRUE(w.quiet_period().empty());
      continue;
    }
    auto got = w.next();
    ASSERT_TRUE(got);
    EXPECT_EQ(names_of(*got), *c.after);
    // One reload for the whole save, and it reached the store.
    EXPECT_TRUE(w.quiet_period().empty());
    std::lock_guard lock(w.state->store_mutex);
    // The broadcast was checked above; this checks that the store itself was replaced and not just
    // the message built from it.
    EXPECT_EQ(w.state->store.contexts.size(), c.after->size());
  }
}

TEST(KubeconfigWatch, ThreeSavesInABurstGiveOneReloadASettleTimeAfterTheLast) {
  World w;
  spit(w.config(), kubeconfig({"one"}));
  w.launch();
  // The real settle time: this is the case it exists for.
  w.start_watcher(kKubeconfigSettle);
  Clock::time_point last;
  // The saves form one burst only as long as kKubeconfigSettle is longer than the 100 ms between
  // them. A reload between two saves would send {"a"} or {"a", "b"} first and fail the comparison
  // of names.
  for (const auto& names : std::vector<std::vector<std::string>>{{"a"}, {"a", "b"}, {"a", "b", "c"}}) {
    spit(w.config(), kubeconfig(names));
    last = Clock::now();
    std::this_thread::sleep_for(100ms);
  }
  auto got = w.next();
  auto arrived = Clock::now();
  ASSERT_TRUE(got);
  EXPECT_EQ(names_of(*got), (std::set<std::string>{"a", "b", "c"}));
  EXPECT_GE(arrived - last, kKubeconfigSettle);
  EXPECT_LT(arrived - last, 2s);
  // Three more settle times, enough for a reload that one of the earlier saves might have left
  // behind.
  EXPECT_TRUE(w.quiet_period(3 * kKubeconfigSettle).empty());
}

TEST(KubeconfigWatch, DeletedThenRecreatedTheContextsGoAndComeBackWithTheirIds) {
  World w;
  spit(w.config(), kubeconfig({"one", "two"}));
  w.launch();
  w.start_watcher();
  fs::remove(w.config());
  auto gone = w.next();
  ASSERT_TRUE(gone);
  // A deleted file counts as absent, not as broken: its contexts and its source disappear and no
  // failure is listed.
  EXPECT_TRUE(gone->at("contexts").as_array().empty());
  EXPECT_TRUE(gone->at("sources").as_array().empty());
  EXPECT_TRUE(gone->at("failures").as_array().empty());

  // The watch is on the folder, which outlives the file, so the new file is noticed without
  // setting the watch again.
  spit(w.config(), kubeconfig({"one", "two"}));
  auto back = w.next();
  ASSERT_TRUE(back);
  std::lock_guard lock(w.state->store_mutex);
  std::map<std::string, std::string> ids;
  for (const auto& c : w.state->store.contexts) ids[c.context_name] = c.id;
  EXPECT_EQ(ids_of(*back), ids);
  EXPECT_EQ(ids.size(), 2u);
  // The id is worked out from the file's path and the context's name, so the same file in the same
  // place yields the same id after the contexts were gone.
  EXPECT_EQ(ids.at("one"), k8s_core::context_id(w.config(), "one"));
}

TEST(KubeconfigWatch, AFileThatFailsDuringAReloadIsAFailureOfTheBroadcastAndTheWatchGoesOn) {
  World w;
  spit(w.config(), kubeconfig({"one"}));
  w.launch();
  w.start_watcher();
  // The open bracket makes this invalid YAML, so the file is there but can't be parsed.
  spit(w.config(), "clusters: [unclosed");
  auto broken = w.next();
  ASSERT_TRUE(broken);
  // The contexts from before the bad save are not kept; the file contributes nothing until it
  // parses again.
  EXPECT_TRUE(broken->at("contexts").as_array().empty());
  const auto& failures = broken->at("failures").as_array();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].at("path").as_string(), w.config().string());
  EXPECT_FALSE(failures[0].at("message").as_string().empty());

  spit(w.config(), kubeconfig({"one"}));
  auto mended = w.next();
  ASSERT_TRUE(mended);
  EXPECT_EQ(names_of(*mended), std::set<std::string>{"one"});
  EXPECT_TRUE(mended->at("failures").as_array().empty());
}

TEST(KubeconfigWatch, ReloadsKeepTheStoredStatuses) {
  World w;
  spit(w.config(), kubeconfig({"one", "two"}));
  w.launch();
  std::string one = k8s_core::context_id(w.config(), "one");
  {
    // Set before the watcher starts, in a block of its own so that the mutex is free again when
    // the reload needs it.
    std::lock_guard lock(w.state->store_mutex);
    k8s_core::set_context_status(w.state->store, one, k8s_core::ConnectionStatus::Connected);
  }
  w.start_watcher();
  // Only the address differs. Names and path stay, so the ids stay too, and the stored status can
  // be matched to its context.
  spit(w.config(), kubeconfig({"one", "two"}, "https://127.0.0.1:2"));
  auto got = w.next();
  ASSERT_TRUE(got);
  std::map<std::string, std::string> status;
  for (const auto& e : got->at("contexts").as_array())
    status[std::string(e.at("contextName").as_string())] = std::string(e.at("status").as_string());
  // No status was ever set for "two", so it shows the default.
  EXPECT_EQ(status, (std::map<std::string, std::string>{{"one", "connected"}, {"two", "disconnected"}}));
}

TEST(KubeconfigWatch, FilesThatWereNotThereOrNotDiscoveredAtLaunchAreNotWatched) {
  World w;
  orvu_test::LogCapture log;
  // No kubeconfig at all at launch: nothing is watched, nothing warned.
  w.launch();
  ASSERT_TRUE(w.watch_list.empty());
  // No watch will come, so there is none to wait for; the sleep below gives the task time to start
  // before the file appears.
  w.start_watcher(kSettle, 0);
  std::this_thread::sleep_for(100ms);
  spit(w.config(), kubeconfig({"late"}));
  // A file the user adds later, beside the default one.
  fs::path added = w.config().parent_path() / "added.yaml";
  spit(added, kubeconfig({"added"}));
  {
    std::lock_guard lock(w.state->store_mutex);
    // The store now knows the file, while watch_list, taken at launch, does not.
    w.state->store.added_kubeconfigs.push_back(added);
  }
  spit(added, kubeconfig({"added", "more"}));
  EXPECT_TRUE(w.quiet_period().empty());
  // With nothing to watch the task stays alive; it ends early only when setting a watch fails, as
  // a later test shows.
  EXPECT_FALSE(w.task.is_finished());
  std::string out = log.take();
  EXPECT_EQ(out.find("kubeconfig watch not possible"), std::string::npos) << out;
  EXPECT_EQ(out.find("Kubeconfig neu eingelesen"), std::string::npos) << out;
}

TEST(KubeconfigWatch, AnAddedFileBesideAWatchedOneTriggersNothingWhileTheWatchedOneDoes) {
  World w;
  spit(w.config(), kubeconfig({"one"}));
  w.launch();
  w.start_watcher();
  fs::path added = w.config().parent_path() / "added.yaml";
  spit(added, kubeconfig({"added"}));
  {
    std::lock_guard lock(w.state->store_mutex);
    w.state->store.added_kubeconfigs.push_back(added);
  }
  // Written once more after it was registered, so this save would be noticed if the watcher
  // followed the store's list.
  spit(added, kubeconfig({"added", "more"}));
  EXPECT_TRUE(w.quiet_period().empty());
  // The next change of a watched file loads the added one too.
  spit(w.config(), kubeconfig({"one"}));
  auto got = w.next();
  ASSERT_TRUE(got);
  // "more" comes from the second save of the added file, which shows that a reload reads every
  // file afresh and not just the one that changed.
  EXPECT_EQ(names_of(*got), (std::set<std::string>{"one", "added", "more"}));
}

TEST(KubeconfigWatch, AReloadIsLoggedAtDebugLevel) {
  // Declared before the World and so destroyed after it, when the runtime with the watcher has
  // already stopped.
  orvu_test::LogCapture log;
  World w;
  spit(w.config(), kubeconfig({"one", "two"}));
  w.launch();
  w.start_watcher();
  spit(w.config(), kubeconfig({"one", "two", "three"}));
  // The broadcast is the sign that the reload is through; reading the log earlier could miss its
  // line.
  ASSERT_TRUE(w.next());
  std::string out = log.take();
  EXPECT_NE(out.find("DEBUG k8s_app_lib: Kubeconfig neu eingelesen contexts=3"), std::string::npos) << out;
}

TEST(KubeconfigWatch, AFolderThatCannotBeWatchedWarnsOnceAndEndsTheWatcher) {
  orvu_test::LogCapture log;
  World w;
  spit(w.config(), kubeconfig({"one"}));
  w.launch();
  // Discovery found the file, but its folder is gone when the watch is set.
  fs::remove_all(w.config().parent_path());
  // Waiting for one watch would use up the whole bound and then fail, since the folder is gone.
  w.start_watcher(kSettle, 0);
  auto until = Clock::now() + kBound;
  while (!w.task.is_finished() && Clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(w.task.is_finished());
  std::string out = log.take();
  // Taken from the path's text alone, so it works although the folder no longer exists.
  std::string dir = w.config().parent_path().string();
  EXPECT_NE(out.find("WARN k8s_app_lib: kubeconfig watch not possible error=cannot watch " + dir +
                     ": No such file or directory"),
            std::string::npos)
      << out;
  // The folder back, the watcher stays gone: no retry.
  spit(w.config(), kubeconfig({"one", "two"}));
  EXPECT_TRUE(w.quiet_period().empty());
}

// ---- the periodic task --------------------------------------------------------

TEST(ContextsChanged, BroadcastsWhenTheIdsOrStatusesChangeAndOnlyThen) {
  constexpr auto period = 100ms;
  World w;
  spit(w.config(), kubeconfig({"one", "two"}));
  w.launch();
  // Computed once; the steps below keep the file's path and the name, so this id stays valid
  // through all of them.
  const std::string one = k8s_core::context_id(w.config(), "one");
  // The poller reads the same store, so each change runs under its mutex and a cycle sees it
  // either whole or not at all. The changes themselves therefore take no lock.
  auto with_store = [&](const std::function<void(k8s_core::ContextStore&)>& f) {
    std::lock_guard lock(w.state->store_mutex);
    f(w.state->store);
  };
  auto status = [&](k8s_core::ConnectionStatus s) {
    // s is copied because the step runs long after status() has returned; the other captures are
    // locals of the test and still alive then.
    return [&, s](k8s_core::ContextStore& st) { k8s_core::set_context_status(st, one, s); };
  };
  auto rewrite = [&](std::vector<std::string> names, std::string server) {
    // Names and server are copied for the same reason. The file is written and loaded under the
    // one lock, and no watcher runs here, so the periodic task alone can send the result.
    return [&, names, server](k8s_core::ContextStore& st) {
      spit(w.config(), kubeconfig(names, server));
      k8s_core::load_kubeconfigs(st);
    };
  };
  struct Step {
    const char* name;
    std::function<void(k8s_core::ContextStore&)> change;
    std::optional<std::string> status_of_one;  // in the broadcast; none: no broadcast
  };
  // The steps build on each other in one World, so their order matters. "connected" is set in the
  // fourth step, and the next three change neither an id nor a status and send nothing. Adding
  // "three" then changes the ids and gives one broadcast, in which the first context still shows
  // "connected". The failing file stays in the store's list and is read again by the later
  // reloads.
  const std::vector<Step> steps = {
      {"the first cycle: the list exists", [](auto&) {}, "disconnected"},
      {"nothing changed", [](auto&) {}, std::nullopt},
      {"connecting", status(k8s_core::ConnectionStatus::Connecting), "connecting"},
      {"connected", status(k8s_core::ConnectionStatus::Connected), "connected"},
      {"a display name", [&](k8s_core::ContextStore& st) { st.document.contexts[one].display_name = "Eins"; },
       std::nullopt},
      {"a new cluster address", rewrite({"one", "two"}, "https://127.0.0.1:2"), std::nullopt},
      {"a failing added file",
       [&](k8s_core::ContextStore& st) {
         spit(w.cfg.root / "bad.yaml", "clusters: [unclosed");
         st.added_kubeconfigs.push_back(w.cfg.root / "bad.yaml");
         k8s_core::load_kubeconfigs(st);
       },
       std::nullopt},
      {"a context more", rewrite({"one", "two", "three"}, "https://127.0.0.1:2"), "connected"},
      {"a context less", rewrite({"one", "two"}, "https://127.0.0.1:2"), "connected"},
      {"an error", status(k8s_core::ConnectionStatus::Error), "error"},
      {"disconnected again", status(k8s_core::ConnectionStatus::Disconnected), "disconnected"},
  };
  w.start_poller(period);
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    with_store(s.change);
    // Several cycles: a change is sent once, not once per cycle.
    auto got = w.quiet_period(5 * period);
    if (!s.status_of_one) {
      EXPECT_TRUE(got.empty());
      continue;
    }
    ASSERT_EQ(got.size(), 1u);
    // Without this flag a broadcast that lacks the context would pass, as the loop would compare
    // nothing.
    bool found = false;
    for (const auto& e : got[0].at("contexts").as_array())
      if (e.at("id").as_string() == one) {
        found = true;
        EXPECT_EQ(e.at("status").as_string(), *s.status_of_one);
      }
    EXPECT_TRUE(found);
  }
}

TEST(ContextsChanged, WithoutAnyContextNothingIsSentUntilOneExists) {
  constexpr auto period = 100ms;
  World w;
  w.launch();
  w.start_poller(period);
  // An empty list is not worth a broadcast even in the first cycle, whereas a list with contexts
  // is sent then.
  EXPECT_TRUE(w.quiet_period(5 * period).empty());
  {
    std::lock_guard lock(w.state->store_mutex);
    spit(w.config(), kubeconfig({"first"}));
    k8s_core::load_kubeconfigs(w.state->store);
  }
  // Twenty periods, though the next cycle should already bring it.
  auto got = w.next(2s);
  ASSERT_TRUE(got);
  EXPECT_EQ(names_of(*got), std::set<std::string>{"first"});
  EXPECT_TRUE(w.quiet_period(5 * period).empty());
}

TEST(ContextsChanged, AnIdleStretchBroadcastsNothing) {
  // Sixty cycles, as a minute of the real period would have.
  constexpr auto period = 25ms;
  World w;
  spit(w.config(), kubeconfig({"one", "two"}));
  w.launch();
  w.start_poller(period);
  // Takes the broadcast of the first cycle, so that the 60 * 25 ms = 1500 ms after it start from a
  // list already sent.
  ASSERT_TRUE(w.next());
  EXPECT_TRUE(w.quiet_period(60 * period).empty());
}

TEST(ContextsChanged, EndsWhenTheStateIsGone) {
  World w;
  w.launch();
  // A shell without the state: the task ends at its first cycle.
  boost::asio::io_context io;
  // Nothing is registered with this shell, so looking up the state finds none. The World above
  // only lends its runtime.
  platform::shell::Shell bare(io.get_executor());
  auto task = rt::spawn(w.runtime.executor(), contexts_changed_task(&bare, 10ms));
  auto until = Clock::now() + kBound;
  while (!task.is_finished() && Clock::now() < until) std::this_thread::sleep_for(2ms);
  EXPECT_TRUE(task.is_finished());
}

}  // namespace
}  // namespace k8s_app
