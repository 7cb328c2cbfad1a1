// The alert history on real files in a temporary folder, with the clock
// injected: the exact file form, what reading accepts and refuses, the
// unreadable file kept aside, the limits of an append, a failed write and the
// recurrence answer.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "k8s_core/alert_history.hpp"
#include "support/config_env.hpp"

namespace k8s_core {
namespace {

namespace fs = std::filesystem;
using orvu_test::LogCapture;
using orvu_test::slurp;
using orvu_test::spit;

// Thirty-two lowercase hex digits, a form that passes as a context id. The last test in the file
// lists texts that are refused.
constexpr std::string_view kContext = "0123456789abcdef0123456789abcdef";
// Seconds since the epoch, far more than the week and the twenty-eight days used as limits, so
// unsigned subtractions such as kNow - kAlertHistoryKeepSeconds - 1 do not wrap below zero.
constexpr std::uint64_t kNow = 1'800'000'000;

// The search resumes one character after each match, so overlapping matches count too: "aa" is
// found twice in "aaa".
std::size_t count_of(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Members are initialised in the order written: dir needs cfg.root, and history needs dir. The
// clock captures this, so a History must stay where it was built; the clock in a copy would still
// read the first object's time.
struct History {
  orvu_test::TempConfig cfg;
  fs::path dir = cfg.root / "config" / "alerts";
  std::uint64_t now = kNow;
  // The clock reads now afresh at each call, so a test moves time by changing h.now between two
  // appends.
  AlertHistory history{dir, [this] { return now; }};
  const std::string context{kContext};

  fs::path file() const { return alert_history_path(dir, context); }
  void write_file(std::string_view text) const { spit(file(), text); }
  // Copies the list out of the callback and so shows what memory holds, whereas read_alert_history
  // goes to the disk. Tests compare the two to see whether they agree or have drifted apart.
  std::vector<Firing> cached() {
    return history.with_firings(context, [](const std::vector<Firing>& f) { return f; });
  }
  // Without a window the answer covers kRecurrenceWindowSeconds, which the default cases of the
  // recurrence test rely on.
  std::map<std::string, Recurrence> recurrence(std::vector<RecurrencePair> pairs,
                                               std::optional<std::uint64_t> window = std::nullopt) {
    return alert_recurrence(history, context, pairs, window);
  }
};

TEST(AlertHistory, NoFileAnswersNothingAndTheFirstFiringCreatesTheFolderAndAOneEntryFile) {
  History h;
  // This has to come before the first append, which creates the folder; afterwards the check on
  // h.dir would say nothing about reading.
  EXPECT_TRUE(h.recurrence({{"r", "ns/p"}}).empty());
  EXPECT_FALSE(fs::exists(h.dir)) << "reading must create nothing";

  h.history.append_firing(h.context, "r", "ns/p");
  EXPECT_EQ(slurp(h.file()), R"([{"ruleId":"r","object":"ns/p","at":1800000000}])");
  EXPECT_EQ(h.file().filename(), std::string(kContext) + ".json");
  // On a path, += joins text without a separator, so this names a sibling of the history file with
  // .tmp after its full name. With / it would look for an entry inside the file.
  EXPECT_FALSE(fs::exists(fs::path(h.file()) += ".tmp")) << "the temporary file is renamed over the history";
}

TEST(AlertHistory, TheFileIsCompactAndEscapesOnlyQuotesBackslashesAndControlCharacters) {
  History h;
  // The \x01 has to end its literal, because a hex escape takes in every hex digit that follows
  // it.
  h.history.append_firing(h.context, "say \"hi\"\\now", "Grüße ✓/ü\n\t\x01");
  h.now += 1;
  h.history.append_firing(h.context, "b", "");
  EXPECT_EQ(slurp(h.file()),
            "[{\"ruleId\":\"say \\\"hi\\\"\\\\now\",\"object\":\"Grüße ✓/ü\\n\\t\\u0001\",\"at\":1800000000},"
            "{\"ruleId\":\"b\",\"object\":\"\",\"at\":1800000001}]");
  // What is written reads back as it was.
  auto back = read_alert_history(h.dir, h.context);
  EXPECT_EQ(back, h.cached());
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].object, "Grüße ✓/ü\n\t\x01");
}

// Reading is all or nothing: when the second entry lacks at, the complete first entry is not
// returned either. An empty file also counts as refused, since it holds no array, while "[]" is a
// valid history without firings.
TEST(AlertHistory, ReadingAcceptsAnyArrayOfCompleteEntriesAndRefusesTheRestWithOneWarning) {
  struct Case {
    std::string name;
    std::string text;
    std::vector<Firing> read;
    bool warning;
  };
  const std::vector<Case> cases = {
      {"empty array", "[]", {}, false},
      {"whitespace around and after the array", " \n\t[ \n ]\r\n  ", {}, false},
      {"keys in any order, unknown keys, whitespace",
       R"( [ {"at": 7, "extra": [1, {"x": null}], "object": "o", "ruleId": "r"} ,
           {"ruleId":"r2","object":"o2","at":8} ] )",
       {{"r", "o", 7}, {"r2", "o2", 8}},
       false},
      {"the second entry lacks at", R"([{"ruleId":"r","object":"o","at":1},{"ruleId":"r","object":"o"}])", {}, true},
      {"an entry lacks object", R"([{"ruleId":"r","at":1}])", {}, true},
      {"at as text", R"([{"ruleId":"r","object":"o","at":"1"}])", {}, true},
      {"at negative", R"([{"ruleId":"r","object":"o","at":-1}])", {}, true},
      {"at with a fraction", R"([{"ruleId":"r","object":"o","at":1.5}])", {}, true},
      {"ruleId a number", R"([{"ruleId":1,"object":"o","at":1}])", {}, true},
      {"an entry that is no object", R"([["r","o",1]])", {}, true},
      {"an object instead of an array", R"({"ruleId":"r","object":"o","at":1})", {}, true},
      {"text after the array", "[] x", {}, true},
      {"cut off", R"([{"ruleId":"r","obj)", {}, true},
      {"an empty file", "", {}, true},
  };
  for (const auto& c : cases) {
    // A new folder and a new history for each case, so no file or cached list carries over from
    // the case before.
    History h;
    h.write_file(c.text);
    LogCapture log;
    auto read = read_alert_history(h.dir, h.context);
    const std::string lines = log.take();
    EXPECT_EQ(read, c.read) << c.name;
    EXPECT_EQ(count_of(lines, "alert history not readable"), c.warning ? 1u : 0u) << c.name << "\n" << lines;
    if (c.warning) {
      EXPECT_NE(lines.find("WARN k8s_core::alert_history: alert history not readable"), std::string::npos) << lines;
      EXPECT_NE(lines.find("context=" + h.context), std::string::npos) << lines;
      EXPECT_NE(lines.find("error="), std::string::npos) << lines;
    }
  }
}

TEST(AlertHistory, AFileThatCannotBeReadIsAnEmptyHistoryWithoutAWarning) {
  History h;
  // The path exists but cannot be read as a file. That is kept apart from a file whose content is
  // refused, which does log a warning.
  fs::create_directories(h.file());  // a folder where the file should be
  LogCapture log;
  EXPECT_TRUE(read_alert_history(h.dir, h.context).empty());
  EXPECT_EQ(log.take().find("alert history"), std::string::npos);
}

// The steps build on each other: the first question loads and refuses the file, later questions
// use the cached empty list, and only the first append moves the refused file aside before writing
// its own.
TEST(AlertHistory, AnUnreadableFileIsKeptAsideAndTheNextFiringWritesAOneEntryFile) {
  History h;
  const std::string bad = R"([{"ruleId":"r","object":"o","at":1},{"ruleId":"r","object":"o"}])";
  h.write_file(bad);
  // Planted beforehand so that the move has to replace an existing copy instead of failing on it.
  spit(fs::path(h.file()) += ".unreadable", "an older unreadable file");
  {
    LogCapture log;
    EXPECT_TRUE(h.recurrence({{"r", "o"}}).empty());
    EXPECT_TRUE(h.cached().empty());
    EXPECT_EQ(count_of(log.take(), "alert history not readable"), 1u) << "loaded once, then cached";
  }
  EXPECT_EQ(slurp(h.file()), bad) << "reading leaves the file alone";

  h.history.append_firing(h.context, "r", "o");
  EXPECT_EQ(slurp(fs::path(h.file()) += ".unreadable"), bad) << "the unreadable firings are kept, the older copy replaced";
  EXPECT_EQ(slurp(h.file()), R"([{"ruleId":"r","object":"o","at":1800000000}])");
  // Only the first write moves anything.
  h.now += 5;
  h.history.append_firing(h.context, "r", "o");
  // Had the second append moved the file again, this copy would now hold the good one-entry
  // history and the refused text would be lost.
  EXPECT_EQ(slurp(fs::path(h.file()) += ".unreadable"), bad);
  EXPECT_EQ(read_alert_history(h.dir, h.context).size(), 2u);
}

TEST(AlertHistory, TheThousandAndFirstFiringDropsTheOldest) {
  History h;
  std::vector<Firing> full;
  // The times run from kNow - 1000 up to kNow - 1, well inside the twenty-eight days, so only the
  // limit on the count can drop an entry. The append makes one too many, o0 goes and o1 becomes
  // the front.
  for (std::uint64_t i = 0; i < kAlertHistoryMaxEntries; ++i) full.push_back({"r", "o" + std::to_string(i), kNow - 1000 + i});
  h.write_file(alert_history_json(full));
  h.history.append_firing(h.context, "r", "new");
  auto on_disk = read_alert_history(h.dir, h.context);
  ASSERT_EQ(on_disk.size(), kAlertHistoryMaxEntries);
  EXPECT_EQ(on_disk.front().object, "o1");
  EXPECT_EQ(on_disk.back(), (Firing{"r", "new", kNow}));
  EXPECT_EQ(on_disk, h.cached());
}

// Only entries strictly older than the limit go: an age of the limit plus one second is dropped,
// an age of exactly the limit stays. The list is out of time order on purpose: "kept" is newer
// than "edge" yet remains ahead of it, so an append filters the entries and does not sort them.
TEST(AlertHistory, AnAppendDropsEntriesOlderThanTwentyEightDaysAndReadingNever) {
  History h;
  h.write_file(alert_history_json({{"r", "gone", kNow - kAlertHistoryKeepSeconds - 1},
                                   {"r", "kept", kNow - kAlertHistoryKeepSeconds + 1},
                                   {"r", "edge", kNow - kAlertHistoryKeepSeconds}}));
  EXPECT_EQ(h.cached().size(), 3u) << "reading never prunes";
  h.history.append_firing(h.context, "r", "new");
  std::vector<std::string> objects;
  for (const auto& f : read_alert_history(h.dir, h.context)) objects.push_back(f.object);
  EXPECT_EQ(objects, (std::vector<std::string>{"kept", "edge", "new"}));
}

// Twenty-eight days are 2,419,200 seconds, so subtracting them from a clock of 100 in unsigned
// arithmetic would wrap to a huge cut-off and drop both entries. The firing at 0 and the new one
// at 100 must both survive.
TEST(AlertHistory, AClockBeforeTwentyEightDaysKeepsEverything) {
  History h;
  h.now = 100;
  h.write_file(alert_history_json({{"r", "o", 0}}));
  h.history.append_firing(h.context, "r", "o");
  EXPECT_EQ(read_alert_history(h.dir, h.context).size(), 2u);
}

TEST(AlertHistory, AFailedWriteKeepsTheEntryAndTheNextAppendWritesTheWholeList) {
  History h;
  // With a plain file at this path the folder cannot be created, so the write fails whatever
  // rights the test runs with.
  spit(h.dir, "a file where the folder should be");
  {
    LogCapture log;
    h.history.append_firing(h.context, "r", "first");
    const std::string lines = log.take();
    EXPECT_EQ(count_of(lines, "WARN k8s_core::alert_history: alert history not written"), 1u) << lines;
    EXPECT_NE(lines.find("context=" + h.context), std::string::npos) << lines;
  }
  EXPECT_EQ(h.cached().size(), 1u);
  // Clears the path so that the next append can create the folder. The file then gets both
  // entries, which shows that an append writes the cached list and not just the new firing.
  fs::remove(h.dir);
  h.now += 1;
  h.history.append_firing(h.context, "r", "second");
  EXPECT_EQ(slurp(h.file()), R"([{"ruleId":"r","object":"first","at":1800000000},)"
                             R"({"ruleId":"r","object":"second","at":1800000001}])");
}

// Once a context is loaded, memory is the authority. The "[]" written from outside is not noticed,
// and the next append overwrites it with the two cached firings plus the new one, which makes
// three.
TEST(AlertHistory, AContextIsReadOnceAndThenServedFromMemory) {
  History h;
  h.write_file(alert_history_json({{"r", "o", kNow - 10}, {"r", "o", kNow - 5}}));
  EXPECT_EQ(h.recurrence({{"r", "o"}}).size(), 1u);
  h.write_file("[]");  // changed behind the process's back
  EXPECT_EQ(h.cached().size(), 2u);
  h.history.append_firing(h.context, "r", "o");
  EXPECT_EQ(read_alert_history(h.dir, h.context).size(), 3u);
}

// The answer is keyed by rule id and object with one blank between, and holds the count and the
// oldest time inside the window. Pairs with fewer than two firings there have no key at all.
TEST(AlertHistory, RecurrenceCountsPairsThatFiredAtLeastTwiceInTheWindow) {
  const std::uint64_t week = kRecurrenceWindowSeconds;
  struct Case {
    std::string name;
    std::vector<Firing> firings;
    std::vector<RecurrencePair> pairs;
    std::optional<std::uint64_t> window;
    std::map<std::string, Recurrence> want;
  };
  // The window includes its far edge. With a window of 60 and ages of 60, 61 and 0 seconds, the 61
  // is left out, so the count is 2 and the oldest time kNow - 60. A window of kNow * 2 reaches
  // past the epoch, where an unsigned subtraction would wrap; the start has to stop at 0 so that
  // firings at 0 and 1 still count.
  const std::vector<Case> cases = {
      {"one firing in the window is left out", {{"r", "o", kNow - 10}, {"r", "o", kNow - week - 1}}, {{"r", "o"}},
       std::nullopt, {}},
      {"two firings give the count and the older time", {{"r", "o", kNow - 10}, {"r", "o", kNow - 20}}, {{"r", "o"}},
       std::nullopt, {{"r o", {2, kNow - 20}}}},
      {"a firing exactly a window ago counts", {{"r", "o", kNow - week}, {"r", "o", kNow}}, {{"r", "o"}}, std::nullopt,
       {{"r o", {2, kNow - week}}}},
      {"the window given", {{"r", "o", kNow - 60}, {"r", "o", kNow - 61}, {"r", "o", kNow}}, {{"r", "o"}}, 60,
       {{"r o", {2, kNow - 60}}}},
      {"a window longer than the epoch counts everything", {{"r", "o", 0}, {"r", "o", 1}}, {{"r", "o"}},
       kNow * 2, {{"r o", {2, 0}}}},
      {"blanks in rule ids and objects: one blank between",
       {{"rule one", "ns/a b", kNow}, {"rule one", "ns/a b", kNow - 1}}, {{"rule one", "ns/a b"}}, std::nullopt,
       {{"rule one ns/a b", {2, kNow - 1}}}},
      {"a pair given twice gives one key", {{"r", "o", kNow}, {"r", "o", kNow - 1}}, {{"r", "o"}, {"r", "o"}},
       std::nullopt, {{"r o", {2, kNow - 1}}}},
      {"other rules, other objects and other case do not count",
       {{"r", "o", kNow}, {"r", "O", kNow}, {"R", "o", kNow}, {"r", "o2", kNow}, {"r2", "o", kNow}},
       {{"r", "o"}, {"r", "O"}},
       std::nullopt,
       {}},
      {"several pairs", {{"a", "x", kNow}, {"a", "x", kNow - 3}, {"b", "y", kNow - 1}, {"b", "y", kNow - 2}, {"b", "y", kNow}},
       {{"a", "x"}, {"b", "y"}, {"c", "z"}}, std::nullopt, {{"a x", {2, kNow - 3}}, {"b y", {3, kNow - 2}}}},
  };
  for (const auto& c : cases) {
    History h;
    h.write_file(alert_history_json(c.firings));
    EXPECT_EQ(h.recurrence(c.pairs, c.window), c.want) << c.name;
  }
}

TEST(AlertHistory, ATextThatIsNoContextIdNeverReachesTheFiles) {
  History h;
  // A history file beside the folder that a path in the context would reach.
  spit(h.dir.parent_path() / "secret.json", alert_history_json({{"r", "o", kNow}, {"r", "o", kNow}}));
  // Joined to the folder, "../secret" would lead to the file planted above, and an absolute path
  // such as "/etc/passwd" would replace the folder altogether. For each text the question answers
  // nothing and the append logs that it was not written.
  for (std::string bad : {"../secret", "/etc/passwd", "", "ABCDEF", "0123 4567", "a/b"}) {
    EXPECT_TRUE(alert_recurrence(h.history, bad, {{"r", "o"}}, std::nullopt).empty()) << bad;
    LogCapture log;
    h.history.append_firing(bad, "r", "o");
    EXPECT_NE(log.take().find("alert history not written"), std::string::npos) << bad;
  }
  // The refusal comes before any folder is created, so even the attempted appends leave no trace
  // on the disk.
  EXPECT_FALSE(fs::exists(h.dir));
  EXPECT_EQ(read_alert_history(h.dir.parent_path(), "secret").size(), 2u) << "left as it was";
}

}  // namespace
}  // namespace k8s_core
