// The change notifier on real files with real inotify: which changes reach
// the handler as which events, what cannot be watched, and that dropping the
// notifier stops it for good (its handler, and what the handler holds, are
// released).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fswatch.hpp"

namespace {

namespace fs = std::filesystem;
namespace fw = platform::fswatch;
using namespace std::chrono_literals;
using fw::EventKind;

// Long enough for a loaded sanitizer build; a missing event fails, never hangs.
constexpr auto kBound = 10s;
// How long "nothing more arrives" is watched for.
constexpr auto kQuiet = 300ms;

struct TempDir {
  fs::path path;
  TempDir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    path = fs::temp_directory_path() /
           ("orvu-fswatch-" + std::to_string(::getpid()) + "-" + info->test_suite_name() + "-" + info->name());
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

void write_file(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// Collects what the handler receives; waits with a bound.
class Collector {
 public:
  fw::Handler handler() {
    return [this](fw::Notice n) {
      std::lock_guard lock(mutex_);
      seen_.push_back(std::move(n));
      cv_.notify_all();
    };
  }
  // Waits until `pred` holds for what arrived so far.
  bool wait_until(const std::function<bool(const std::vector<fw::Notice>&)>& pred,
                  std::chrono::milliseconds bound = kBound) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, bound, [&] { return pred(seen_); });
  }
  bool wait_for_event(const fw::Event& want) {
    return wait_until([&](const auto& seen) {
      for (const auto& n : seen)
        if (n && *n == want) return true;
      return false;
    });
  }
  bool wait_for_error(std::string_view key) {
    return wait_until([&](const auto& seen) {
      for (const auto& n : seen)
        if (!n && n.error().key == key) return true;
      return false;
    });
  }
  std::vector<fw::Notice> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  std::size_t size() {
    std::lock_guard lock(mutex_);
    return seen_.size();
  }
  void clear() {
    std::lock_guard lock(mutex_);
    seen_.clear();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<fw::Notice> seen_;
};

std::string describe(const std::vector<fw::Notice>& seen) {
  std::string s;
  for (const auto& n : seen) {
    if (!n) {
      s += "error " + n.error().describe() + "\n";
      continue;
    }
    s += std::string(fw::kind_name(n->kind));
    for (const auto& p : n->paths) s += " " + p.string();
    s += "\n";
  }
  return s;
}

// A change in a watched directory and the event it must produce.
struct Case {
  const char* name;
  std::function<void(const fs::path& dir, const fs::path& outside)> prepare;  // before the watch
  std::function<void(const fs::path& dir, const fs::path& outside)> change;
  EventKind kind;
  std::vector<std::string> paths;  // relative to the watched directory
};

TEST(Fswatch, EachChangeInAWatchedDirectoryArrivesAsItsEvent) {
  const std::vector<Case> cases = {
      {"create a file", [](auto&, auto&) {}, [](auto& d, auto&) { write_file(d / "a", "x"); }, EventKind::Create,
       {"a"}},
      {"write a file in place", [](auto& d, auto&) { write_file(d / "a", "x"); },
       [](auto& d, auto&) {
         std::ofstream out(d / "a", std::ios::binary | std::ios::app);
         out << "more";
       },
       EventKind::Modify, {"a"}},
      {"delete a file", [](auto& d, auto&) { write_file(d / "a", "x"); }, [](auto& d, auto&) { fs::remove(d / "a"); },
       EventKind::Remove, {"a"}},
      {"rename inside the directory: both ends", [](auto& d, auto&) { write_file(d / "a.tmp", "x"); },
       [](auto& d, auto&) { fs::rename(d / "a.tmp", d / "a"); }, EventKind::Rename, {"a.tmp", "a"}},
      {"rename onto an existing file", [](auto& d, auto&) {
         write_file(d / "a", "old");
         write_file(d / "a.new", "new");
       },
       [](auto& d, auto&) { fs::rename(d / "a.new", d / "a"); }, EventKind::Rename, {"a.new", "a"}},
      {"moved in from an unwatched directory: the arriving end", [](auto&, auto& o) { write_file(o / "b", "x"); },
       [](auto& d, auto& o) { fs::rename(o / "b", d / "b"); }, EventKind::Rename, {"b"}},
      {"moved out to an unwatched directory: the leaving end", [](auto& d, auto&) { write_file(d / "b", "x"); },
       [](auto& d, auto& o) { fs::rename(d / "b", o / "b"); }, EventKind::Rename, {"b"}},
      {"change of permissions", [](auto& d, auto&) { write_file(d / "a", "x"); },
       [](auto& d, auto&) { fs::permissions(d / "a", fs::perms::owner_read); }, EventKind::Attributes, {"a"}},
      {"a directory made", [](auto&, auto&) {}, [](auto& d, auto&) { fs::create_directory(d / "sub"); },
       EventKind::Create, {"sub"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    fs::path dir = tmp.path / "watched", outside = tmp.path / "outside";
    fs::create_directories(dir);
    fs::create_directories(outside);
    c.prepare(dir, outside);
    Collector got;
    auto n = fw::Notifier::create(got.handler());
    ASSERT_TRUE(n) << n.error().describe();
    ASSERT_TRUE((*n)->watch(dir));
    c.change(dir, outside);
    fw::Event want{c.kind, {}};
    for (const auto& p : c.paths) want.paths.push_back(dir / p);
    EXPECT_TRUE(got.wait_for_event(want)) << describe(got.seen());
  }
}

TEST(Fswatch, OnlyTheDirectoryItselfIsWatchedNotItsSubdirectories) {
  TempDir tmp;
  fs::create_directories(tmp.path / "sub");
  Collector got;
  auto n = fw::Notifier::create(got.handler());
  ASSERT_TRUE(n);
  ASSERT_TRUE((*n)->watch(tmp.path));
  write_file(tmp.path / "sub" / "deep", "x");
  // A change at the top afterwards: once it arrived, everything before it has too.
  write_file(tmp.path / "marker", "x");
  ASSERT_TRUE(got.wait_for_event({EventKind::Create, {tmp.path / "marker"}})) << describe(got.seen());
  for (const auto& e : got.seen()) {
    ASSERT_TRUE(e);
    for (const auto& p : e->paths) EXPECT_NE(p, tmp.path / "sub" / "deep") << describe(got.seen());
  }
}

TEST(Fswatch, AWatchedFileReportsItsOwnChangesAndItsRemoval) {
  TempDir tmp;
  fs::path file = tmp.path / "config";
  write_file(file, "a");
  Collector got;
  auto n = fw::Notifier::create(got.handler());
  ASSERT_TRUE(n);
  ASSERT_TRUE((*n)->watch(file));
  write_file(file, "b");
  EXPECT_TRUE(got.wait_for_event({EventKind::Modify, {file}})) << describe(got.seen());
  // A sibling is no business of a file watch.
  write_file(tmp.path / "sibling", "x");
  fs::remove(file);
  EXPECT_TRUE(got.wait_for_event({EventKind::Remove, {file}})) << describe(got.seen());
  // The kernel drops the watch with the file: reported, with the path.
  EXPECT_TRUE(got.wait_for_error(fw::kWatchEnded)) << describe(got.seen());
  for (const auto& e : got.seen()) {
    if (!e) {
      EXPECT_EQ(e.error().param("path"), file.string());
      continue;
    }
    for (const auto& p : e->paths) EXPECT_EQ(p, file) << describe(got.seen());
  }
}

TEST(Fswatch, RemovingTheWatchedDirectoryIsAnEventThenAnError) {
  TempDir tmp;
  fs::path dir = tmp.path / "d";
  fs::create_directories(dir);
  Collector got;
  auto n = fw::Notifier::create(got.handler());
  ASSERT_TRUE(n);
  ASSERT_TRUE((*n)->watch(dir));
  fs::remove(dir);
  EXPECT_TRUE(got.wait_for_event({EventKind::Remove, {dir}})) << describe(got.seen());
  EXPECT_TRUE(got.wait_for_error(fw::kWatchEnded)) << describe(got.seen());
  // Made again, the directory is not watched any more.
  fs::create_directories(dir);
  got.clear();
  write_file(dir / "x", "x");
  std::this_thread::sleep_for(kQuiet);
  EXPECT_EQ(got.size(), 0u) << describe(got.seen());
}

TEST(Fswatch, ARelativePathIsWatchedAsAnAbsoluteOne) {
  TempDir tmp;
  fs::create_directories(tmp.path / "rel");
  fs::path before = fs::current_path();
  fs::current_path(tmp.path);
  Collector got;
  auto n = fw::Notifier::create(got.handler());
  ASSERT_TRUE(n);
  auto w = (*n)->watch("rel");
  fs::current_path(before);
  ASSERT_TRUE(w) << w.error().describe();
  write_file(tmp.path / "rel" / "f", "x");
  EXPECT_TRUE(got.wait_for_event({EventKind::Create, {tmp.path / "rel" / "f"}})) << describe(got.seen());
}

TEST(Fswatch, WhatCannotBeWatchedIsRefusedWithItsPath) {
  TempDir tmp;
  write_file(tmp.path / "file", "x");
  ASSERT_EQ(::mkfifo((tmp.path / "fifo").c_str(), 0600), 0);
  struct Bad {
    const char* name;
    fs::path path;
    const char* why;
  };
  const std::vector<Bad> bad = {
      {"missing", tmp.path / "missing", "No such file or directory"},
      {"below a file", tmp.path / "file" / "x", "Not a directory"},
      {"a fifo", tmp.path / "fifo", "neither a directory nor a regular file"},
  };
  Collector got;
  auto n = fw::Notifier::create(got.handler());
  ASSERT_TRUE(n);
  for (const auto& b : bad) {
    SCOPED_TRACE(b.name);
    auto w = (*n)->watch(b.path);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().key, fw::kWatchFailed);
    EXPECT_EQ(w.error().param("path"), b.path.string());
    EXPECT_EQ(w.error().detail, "cannot watch " + b.path.string() + ": " + b.why);
  }
  // A refused watch leaves the notifier working.
  ASSERT_TRUE((*n)->watch(tmp.path));
  write_file(tmp.path / "after", "x");
  EXPECT_TRUE(got.wait_for_event({EventKind::Create, {tmp.path / "after"}})) << describe(got.seen());
}

TEST(Fswatch, DroppingTheNotifierStopsDeliveryAndReleasesTheHandler) {
  TempDir tmp;
  Collector got;
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> handler_state = held;
  auto n = fw::Notifier::create([h = std::move(held), sink = got.handler()](fw::Notice x) { sink(std::move(x)); });
  ASSERT_TRUE(n);
  ASSERT_TRUE((*n)->watch(tmp.path));
  write_file(tmp.path / "a", "x");
  ASSERT_TRUE(got.wait_for_event({EventKind::Create, {tmp.path / "a"}}));
  n->reset();
  // What the handler held is gone once the drop returned: a queue whose only
  // sender sits in the handler is closed by it.
  EXPECT_TRUE(handler_state.expired());
  got.clear();
  write_file(tmp.path / "b", "x");
  std::this_thread::sleep_for(kQuiet);
  EXPECT_EQ(got.size(), 0u) << describe(got.seen());
}

TEST(Fswatch, TheHandlerMayDropItsOwnNotifier) {
  TempDir tmp;
  std::mutex m;
  std::condition_variable cv;
  int calls = 0;
  std::unique_ptr<fw::Notifier> owner;
  auto n = fw::Notifier::create([&](fw::Notice) {
    std::lock_guard lock(m);
    ++calls;
    owner.reset();  // on the notifier's own thread
    cv.notify_all();
  });
  ASSERT_TRUE(n);
  {
    std::lock_guard lock(m);
    owner = std::move(*n);
    ASSERT_TRUE(owner->watch(tmp.path));
  }
  // Several events in one read: only the first is delivered.
  write_file(tmp.path / "a", "x");
  write_file(tmp.path / "b", "x");
  std::unique_lock lock(m);
  ASSERT_TRUE(cv.wait_for(lock, kBound, [&] { return calls > 0; }));
  EXPECT_FALSE(owner);
  lock.unlock();
  std::this_thread::sleep_for(kQuiet);
  lock.lock();
  EXPECT_EQ(calls, 1);
}

TEST(Fswatch, AnOverflowingQueueIsReportedAsAnError) {
  TempDir tmp;
  Collector got;
  std::mutex gate;
  gate.lock();  // holds the first delivery until the kernel's queue overflowed
  std::once_flag first;
  auto sink = got.handler();
  auto n = fw::Notifier::create([&](fw::Notice x) {
    std::call_once(first, [&] { std::lock_guard wait(gate); });
    sink(std::move(x));
  });
  ASSERT_TRUE(n);
  ASSERT_TRUE((*n)->watch(tmp.path));
  int limit = 16384;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> limit;
  // Each round queues two events (an attribute change of an existing file
  // never merges with the one before it when they alternate between files).
  write_file(tmp.path / "a", "x");
  write_file(tmp.path / "b", "x");
  for (int i = 0; i <= limit; ++i) {
    ::chmod((tmp.path / "a").c_str(), (i % 2) ? 0600 : 0644);
    ::chmod((tmp.path / "b").c_str(), (i % 2) ? 0600 : 0644);
  }
  gate.unlock();
  EXPECT_TRUE(got.wait_for_error(fw::kQueueOverflow)) << got.size() << " notices";
  // The notifier goes on after an overflow.
  write_file(tmp.path / "after", "x");
  EXPECT_TRUE(got.wait_for_event({EventKind::Create, {tmp.path / "after"}}));
}

}  // namespace
