/*
 * Checks where a configuration name resolves below a base directory and what the lookup moves on
 * disk on the way. The table cases write a layout into a temporary base, run one lookup, then
 * compare the returned path, the files left behind and the captured log. Further tests make two
 * lookups in a row, since the first changes what the second finds. The last ones cover how the
 * base itself is derived from the environment, first with plain values and then with real
 * variables.
 */
#include "k8s_core/naming.hpp"

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "support/config_env.hpp"

namespace fs = std::filesystem;
using orvu_test::slurp;
using orvu_test::spit;

namespace {

// A layout of the base directory: files (path -> content) and empty folders,
// all relative to the base.
struct Layout {
  std::map<std::string, std::string> files;
  std::vector<std::string> folders;
};

// Files are written without creating their parents first, so `spit` has to make the folders in
// between. The `folders` list is for directories that would otherwise not exist because no file
// lies in them.
void build(const fs::path& base, const Layout& l) {
  for (const auto& [rel, content] : l.files) spit(base / rel, content);
  for (const auto& rel : l.folders) fs::create_directories(base / rel);
}

// The cases fill these fields by position, so a new field belongs at the end or every case must be
// adapted. An empty list means that nothing is checked for that field.
struct MigrationCase {
  const char* name;
  Layout before;
  std::string query;
  std::string result;                                 // relative to the base
  std::map<std::string, std::string> files_after;    // path -> content expected on disk
  std::vector<std::string> absent_after;             // paths that must not exist
  std::vector<std::string> log_has;                  // texts the log must contain
  // Searched for as written: unlike `log_has`, these texts do not get BASE replaced.
  std::vector<std::string> log_lacks;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// `MigrationCase`. Without it a failing case would be printed as raw bytes.
void PrintTo(const MigrationCase& c, std::ostream* os) { *os << c.name; }

class Migration : public ::testing::TestWithParam<MigrationCase> {};

// The layout is built before the capture starts and the log is taken right after the lookup, so
// the text checked covers the lookup alone.
TEST_P(Migration, OnRealDirectories) {
  const auto& c = GetParam();
  orvu_test::TempConfig env;
  build(env.base, c.before);
  orvu_test::LogCapture log;
  auto got = k8s_core::config_path_with_migration(env.base, c.query);
  auto lines = log.take();
  // This holds for failed migrations too: the lookup then answers with the old place, so the
  // caller still reaches the existing file.
  EXPECT_EQ(got, env.base / c.result);
  for (const auto& [rel, content] : c.files_after) {
    EXPECT_TRUE(fs::is_regular_file(env.base / rel)) << rel;
    // The content tells apart files of the same name, such as an "old" and a "new" settings.json,
    // and so shows which one survived.
    EXPECT_EQ(slurp(env.base / rel), content) << rel;
  }
  // Whole folders can be listed as well, which shows that a moved folder leaves no empty shell
  // behind.
  for (const auto& rel : c.absent_after) EXPECT_FALSE(fs::exists(env.base / rel)) << rel;
  // The temporary base is known only at run time, so the table writes BASE in its place. A text
  // may hold it more than once, as "von=BASE/orvu nach=BASE/orvu/k8s" does, hence the loop.
  auto with_base = [&](std::string t) {
    for (auto at = t.find("BASE"); at != std::string::npos; at = t.find("BASE", at))
      t.replace(at, 4, env.base.string());
    return t;
  };
  for (const auto& t : c.log_has)
    EXPECT_NE(lines.find(with_base(t)), std::string::npos) << with_base(t) << "\nlog:\n" << lines;
  for (const auto& t : c.log_lacks) EXPECT_EQ(lines.find(t), std::string::npos) << t << "\nlog:\n" << lines;
}

// Start of the log line for a migration that succeeded. The failure cases also use it in
// `log_lacks`, so that a failed move is never reported as done.
const std::string kTaken = "INFO k8s_core::naming: configuration taken over from the previous directory";
const std::string kFailed = "WARN k8s_core::naming: migration failed, staying in the old directory";

// Two sources feed orvu/k8s. From orvu only the product's own entries move, one by one, so
// llm.json and foreign folders stay, and an entry already in the target is left where it was. The
// norvex folder moves as a whole, including unknown files, and fails if the target folder exists.
// If the requested name is already in the target, nothing moves at all; if both sources have it,
// orvu wins and norvex stays untouched. On Linux, error 20 is ENOTDIR, caused here by the plain
// file named k8s.
INSTANTIATE_TEST_SUITE_P(
    Cases, Migration,
    ::testing::Values(
        MigrationCase{"FreshUserCreatesNothing",
                      {},
                      "contexts.json",
                      "orvu/k8s/contexts.json",
                      {},
                      {"orvu", "norvex"},
                      {},
                      {"naming"}},
        MigrationCase{"OwnEntriesMoveOutOfTheFamilyFolderOthersStay",
                      {{{"orvu/contexts.json", "C"},
                        {"orvu/settings.json", "S"},
                        {"orvu/settings.neu", "N"},
                        {"orvu/sessions/1.json", "conv"},
                        {"orvu/alerts/h.json", "alert"},
                        {"orvu/llm.json", "shared"},
                        {"orvu/other-product/state.json", "theirs"}},
                       {}},
                      "contexts.json",
                      "orvu/k8s/contexts.json",
                      {{"orvu/k8s/contexts.json", "C"},
                       {"orvu/k8s/settings.json", "S"},
                       {"orvu/k8s/settings.neu", "N"},
                       {"orvu/k8s/sessions/1.json", "conv"},
                       {"orvu/k8s/alerts/h.json", "alert"},
                       {"orvu/llm.json", "shared"},
                       {"orvu/other-product/state.json", "theirs"}},
                      {"orvu/contexts.json", "orvu/settings.json", "orvu/sessions", "orvu/alerts", "orvu/k8s/llm.json",
                       "orvu/k8s/other-product"},
                      {kTaken, "von=BASE/orvu nach=BASE/orvu/k8s"},
                      {}},
        MigrationCase{"EntryAlreadyInTargetStaysBehind",
                      {{{"orvu/contexts.json", "C"}, {"orvu/settings.json", "old"}, {"orvu/k8s/settings.json", "new"}},
                       {}},
                      "contexts.json",
                      "orvu/k8s/contexts.json",
                      {{"orvu/k8s/contexts.json", "C"}, {"orvu/k8s/settings.json", "new"}, {"orvu/settings.json", "old"}},
                      {"orvu/contexts.json"},
                      {kTaken},
                      {}},
        MigrationCase{"TargetAlreadyThereWinsWithoutMigration",
                      {{{"orvu/k8s/settings.json", "new"}, {"orvu/settings.json", "old"}, {"orvu/contexts.json", "C"}}, {}},
                      "settings.json",
                      "orvu/k8s/settings.json",
                      {{"orvu/settings.json", "old"}, {"orvu/contexts.json", "C"}},
                      {"orvu/k8s/contexts.json"},
                      {},
                      {"naming"}},
        MigrationCase{"PreviousProductFolderMovesWhole",
                      {{{"norvex/contexts.json", "C"}, {"norvex/sessions/1.json", "conv"}, {"norvex/misc.txt", "m"}}, {}},
                      "contexts.json",
                      "orvu/k8s/contexts.json",
                      {{"orvu/k8s/contexts.json", "C"}, {"orvu/k8s/sessions/1.json", "conv"}, {"orvu/k8s/misc.txt", "m"}},
                      {"norvex"},
                      {kTaken, "von=BASE/norvex nach=BASE/orvu/k8s"},
                      {}},
        MigrationCase{"PreviousProductBesideSharedFileOnly",
                      {{{"norvex/contexts.json", "C"}, {"orvu/llm.json", "shared"}}, {}},
                      "contexts.json",
                      "orvu/k8s/contexts.json",
                      {{"orvu/k8s/contexts.json", "C"}, {"orvu/llm.json", "shared"}},
                      {"norvex", "orvu/k8s/llm.json"},
                      {kTaken},
                      {}},
        MigrationCase{"PreviousProductWithExistingTargetFails",
                      {{{"norvex/contexts.json", "C"}, {"orvu/k8s/settings.json", "S"}}, {}},
                      "contexts.json",
                      "norvex/contexts.json",
                      {{"norvex/contexts.json", "C"}, {"orvu/k8s/settings.json", "S"}},
                      {"orvu/k8s/contexts.json"},
                      {kFailed, "error=Ziel existiert bereits"},
                      {kTaken}},
        MigrationCase{"FamilyFolderWinsOverPreviousProduct",
                      {{{"orvu/contexts.json", "new"}, {"norvex/contexts.json", "old"}}, {}},
                      "contexts.json",
                      "orvu/k8s/contexts.json",
                      {{"orvu/k8s/contexts.json", "new"}, {"norvex/contexts.json", "old"}},
                      {"orvu/contexts.json"},
                      {kTaken, "von=BASE/orvu "},
                      {}},
        MigrationCase{"FolderNameStartsTheMigration",
                      {{{"orvu/sessions/1.json", "conv"}, {"orvu/contexts.json", "C"}}, {}},
                      "sessions",
                      "orvu/k8s/sessions",
                      {{"orvu/k8s/sessions/1.json", "conv"}, {"orvu/k8s/contexts.json", "C"}},
                      {"orvu/sessions", "orvu/contexts.json"},
                      {kTaken},
                      {}},
        MigrationCase{"EmptyFolderNameInPreviousProduct",
                      {{}, {"norvex/alerts"}},
                      "alerts",
                      "orvu/k8s/alerts",
                      {},
                      {"norvex"},
                      {kTaken},
                      {}},
        MigrationCase{"FailedFamilyMigrationUsesTheOldPlace",
                      // a file where the product folder belongs: it cannot be created
                      {{{"orvu/contexts.json", "C"}, {"orvu/k8s", "not a folder"}}, {}},
                      "contexts.json",
                      "orvu/contexts.json",
                      {{"orvu/contexts.json", "C"}, {"orvu/k8s", "not a folder"}},
                      {},
                      {kFailed, "(os error 20)"},
                      {kTaken}}),
    [](const auto& info) { return std::string(info.param.name); });

// The first lookup asks for contexts.json but moves settings.json along with it, so the second
// finds its name in the target and has nothing to migrate.
TEST(MigrationLookup, SecondLookupAfterMigrationFindsTarget) {
  orvu_test::TempConfig env;
  spit(env.base / "orvu/contexts.json", "C");
  spit(env.base / "orvu/settings.json", "S");
  // An assertion that ends the test, because the second lookup means nothing if the first did not
  // migrate.
  ASSERT_EQ(k8s_core::config_path_with_migration(env.base, "contexts.json"), env.base / "orvu/k8s/contexts.json");
  // Capturing starts only now, otherwise the message of the first, real migration would be found
  // below.
  orvu_test::LogCapture log;
  EXPECT_EQ(k8s_core::config_path_with_migration(env.base, "settings.json"), env.base / "orvu/k8s/settings.json");
  EXPECT_EQ(log.take().find("naming"), std::string::npos);
}

// A failure is not remembered: each lookup looks at the disk afresh, so the migration goes through
// once the obstacle is removed.
TEST(MigrationLookup, FailedMigrationIsRetriedAtTheNextLookup) {
  orvu_test::TempConfig env;
  spit(env.base / "norvex/contexts.json", "C");
  spit(env.base / "norvex/settings.json", "S");
  // Even an empty target folder blocks the move of the whole norvex folder.
  fs::create_directories(env.base / "orvu/k8s");
  EXPECT_EQ(k8s_core::config_path_with_migration(env.base, "contexts.json"), env.base / "norvex/contexts.json");
  // `fs::remove` deletes a directory only when it is empty and throws otherwise, so this line also
  // shows that the failed attempt left nothing in the target.
  fs::remove(env.base / "orvu/k8s");  // the obstacle is gone
  EXPECT_EQ(k8s_core::config_path_with_migration(env.base, "settings.json"), env.base / "orvu/k8s/settings.json");
  // The lookup asked for settings.json, but the folder moves as one, so contexts.json arrives with
  // it.
  EXPECT_EQ(slurp(env.base / "orvu/k8s/contexts.json"), "C");
  EXPECT_FALSE(fs::exists(env.base / "norvex"));
}

struct BaseCase {
  const char* name;
  // An unset variable is `nullopt`, a variable set to nothing is an empty string; the cases need
  // both. The views point at string literals, which outlive the table.
  std::optional<std::string_view> xdg;
  std::optional<std::string_view> home;
  // `nullopt` means that no base can be determined at all.
  std::optional<std::string> expected;
};

TEST(ConfigBase, FromEnvironment) {
  // An absolute XDG value wins and does not need a home. A relative or empty one is treated as
  // unset, which leads to .config below the home directory: "cfg" with "/home/u" gives
  // "/home/u/.config". A relative home is no help either, so "u" alone yields no base.
  const BaseCase cases[] = {
      {"xdg absolute", "/x/cfg", "/home/u", "/x/cfg"},
      {"xdg relative ignored", "cfg", "/home/u", "/home/u/.config"},
      {"xdg empty ignored", "", "/home/u", "/home/u/.config"},
      {"no xdg", std::nullopt, "/home/u", "/home/u/.config"},
      {"relative home", std::nullopt, "u", std::nullopt},
      {"nothing", std::nullopt, std::nullopt, std::nullopt},
      {"xdg without home", "/x/cfg", std::nullopt, "/x/cfg"},
  };
  for (const auto& c : cases) {
    auto got = k8s_core::config_base_from(c.xdg, c.home);
    if (c.expected) {
      // Has to end the test on failure, since the next line dereferences the result.
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(*got, fs::path(*c.expected)) << c.name;
    } else {
      EXPECT_FALSE(got) << c.name;
    }
  }
}

TEST(ConfigBase, LookupFollowsTheEnvironment) {
  orvu_test::TempConfig env;
  spit(env.base / "orvu/contexts.json", "C");
  // No base is passed here, so the lookup must find `env.base` through the variables that
  // `TempConfig` has set.
  auto got = k8s_core::config_dir_with_migration("contexts.json");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, env.base / "orvu/k8s/contexts.json");
  EXPECT_EQ(slurp(*got), "C");
  {
    // The inner block ends this override before `env` is destroyed. The file was moved by the
    // lookup above, so this one only has to find it in the target.
    orvu_test::EnvVar xdg("XDG_CONFIG_HOME", std::nullopt);  // HOME/.config is the same base here
    EXPECT_EQ(*k8s_core::config_dir_with_migration("contexts.json"), env.base / "orvu/k8s/contexts.json");
  }
}

}  // namespace
