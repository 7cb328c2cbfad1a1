#include "k8s_app/app_commands.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/asio/thread_pool.hpp>

#include "k8s_app/dispatcher.hpp"
#include "k8s_app/shell_page.hpp"
#include "k8s_app/log_start.hpp"
#include "k8s_app/process_run.hpp"
#include "orvu_transport/error_text.hpp"
#include "platform/version.hpp"

namespace k8s_app {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using namespace k8s_app::testing;

// The catalogue as the command boundary uses it; German until the settings
// choose a language.
std::string render(const platform::Error& e) { return orvu_transport::error_text(e); }

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class AppCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("orvu-app-commands-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    auto t = std::make_shared<CommandTable>();
    add_app_commands(*t);
    d = std::make_unique<Dispatcher>(t, pool.get_executor(), &render);
  }
  void TearDown() override {
    std::error_code ec;
    fs::permissions(dir, fs::perms::owner_all, ec);
    fs::remove_all(dir, ec);
    pool.join();
  }
  Answer call(std::string command, bj::object args) {
    auto c = p.call(std::move(command), bj::serialize(args));
    EXPECT_TRUE(d->invoke_dispatch(c.inv));
    auto a = p.answer(c.id);
    EXPECT_EQ(a.count, 1);
    return a;
  }

  ShellPage p;
  fs::path dir;
  boost::asio::thread_pool pool{1};
  std::unique_ptr<Dispatcher> d;
};

TEST_F(AppCommands, WriteTextFileWritesExactBytes) {
  // CRLF, non-ASCII and a final newline all stay as they are; no byte-order mark.
  const std::string contents = "name,note\r\nü,\"€ 5\"\n";
  auto target = dir / "export.csv";
  auto c = call("write_text_file", {{"path", target.string()}, {"contents", contents}, {"mode", "0600"}});
  EXPECT_EQ(c.ok, bj::value(nullptr));
  EXPECT_EQ(read_all(target), contents);

  // A shorter second write replaces the whole file.
  call("write_text_file", {{"path", target.string()}, {"contents", "x"}});
  EXPECT_EQ(read_all(target), "x");
  // Nothing else was created beside it (no temporary file).
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST_F(AppCommands, WriteTextFileEmptyContentsTruncates) {
  auto target = dir / "existing.txt";
  std::ofstream(target) << "old contents";
  auto c = call("write_text_file", {{"path", target.string()}, {"contents", ""}});
  EXPECT_EQ(c.ok, bj::value(nullptr));
  EXPECT_TRUE(fs::exists(target));
  EXPECT_EQ(fs::file_size(target), 0u);
}

struct FailCase {
  std::string name;
  std::string path;   // as sent
  std::string error;  // expected {error}
};

TEST_F(AppCommands, WriteTextFileFailures) {
  auto dir_target = dir / "a-folder";
  fs::create_directories(dir_target);
  std::ofstream(dir_target / "inside.txt") << "kept";
  std::vector<FailCase> cases = {
      {"missing folder", (dir / "no-such-folder" / "x.csv").string(), "No such file or directory (os error 2)"},
      // A path that names a folder fails for every user, root included.
      {"path is a folder", dir_target.string(), "Is a directory (os error 21)"},
  };
  // A device that accepts the open and refuses every byte: the write fails
  // after the open succeeded.
  if (fs::exists("/dev/full")) cases.push_back({"no space left", "/dev/full", "No space left on device (os error 28)"});
  // A read-only file stops every user but root, whose writes the permission
  // bits do not stop; the folder case above covers the unchanged-on-failure
  // rule for root.
  auto readonly = dir / "readonly.txt";
  std::ofstream(readonly) << "unchanged";
  fs::permissions(readonly, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  if (::geteuid() != 0) cases.push_back({"read-only file", readonly.string(), "Permission denied (os error 13)"});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = write_text_file(c.path, "new");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().key, "ipc.fileNotWritten");
    EXPECT_EQ(r.error().param("path"), c.path);
    EXPECT_EQ(r.error().param("error"), c.error);

    auto through = call("write_text_file", {{"path", c.path}, {"contents", "new"}});
    EXPECT_EQ(through.err, "Datei " + c.path + " nicht geschrieben: " + c.error);
  }
  EXPECT_FALSE(fs::exists(dir / "no-such-folder"));
  EXPECT_TRUE(fs::is_directory(dir_target));
  EXPECT_EQ(read_all(dir_target / "inside.txt"), "kept");
  if (::geteuid() != 0) {
    EXPECT_EQ(read_all(readonly), "unchanged");
  }
}

TEST_F(AppCommands, WriteTextFileRefusesAPathWithANulByte) {
  // The system would see only the part before the NUL and write another file.
  auto full = (dir / "report.csv").string() + std::string("\0.txt", 5);
  auto c = call("write_text_file", {{"path", full}, {"contents", "x"}});
  ASSERT_TRUE(c.err.has_value());
  EXPECT_TRUE(c.err->ends_with(" nicht geschrieben: Invalid argument (os error 22)")) << *c.err;
  EXPECT_FALSE(fs::exists(dir / "report.csv"));
}

TEST_F(AppCommands, WriteTextFileKeepsThePathAsReceived) {
  // A relative path is neither made absolute nor cleaned up in the message.
  const std::string relative = "./no-such-folder-orvu/../x/y.csv";
  auto r = write_text_file(relative, "");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().param("path"), relative);
}

TEST_F(AppCommands, AppVersionIsTheBuildVersion) {
  auto c = call("app_version", {});
  EXPECT_EQ(c.ok, bj::value("0.5.0"));
  EXPECT_EQ(platform::kVersion, "0.5.0");
}

TEST_F(AppCommands, FrontendReportsAreLoggedVerbatim) {
  auto run = [&](const char* filter) {
    return run_captured([&] {
      setenv("NO_COLOR", "1", 1);
      if (filter) setenv(kLogFilterVar, filter, 1);
      else unsetenv(kLogFilterVar);
      start_logging();
      boost::asio::thread_pool local(1);
      auto t = std::make_shared<CommandTable>();
      add_app_commands(*t);
      Dispatcher disp(t, local.get_executor(), &render);
      ShellPage page;
      for (auto [cmd, args] : {std::pair{"report_frontend_error", R"({"message":""})"},
                               std::pair{"report_frontend_error", R"j({"message":"TypeError: x is undefined (app.js:12)"})j"},
                               std::pair{"report_frontend_boot", R"({"info":"abc"})"}}) {
        auto c = page.call(cmd, args);
        disp.invoke_dispatch(c.inv);
        if (page.answer(c.id).ok != bj::value(nullptr)) std::printf("UNEXPECTED ANSWER\n");
      }
      local.join();
    });
  };
  auto lines = run(nullptr).out_lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].ends_with("Z ERROR frontend: ")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with("Z ERROR frontend: TypeError: x is undefined (app.js:12)")) << lines[1];
  EXPECT_TRUE(lines[2].ends_with("Z  INFO frontend: bundle loaded: abc")) << lines[2];

  // The reports pass the filter like any record.
  auto errors_only = run("warn").out_lines();
  ASSERT_EQ(errors_only.size(), 2u);
  EXPECT_TRUE(errors_only[1].ends_with("ERROR frontend: TypeError: x is undefined (app.js:12)"));
}

}  // namespace
}  // namespace k8s_app
