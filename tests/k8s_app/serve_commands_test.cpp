// The application commands from the outside: the real program in --serve
// mode, driven through the command bridge as the page drives it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/json.hpp>

#include "support/bridge_client.hpp"

namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using orvu_test::BridgeClient;
using orvu_test::ServeProcess;
using orvu_test::TempDir;

std::unique_ptr<BridgeClient> start(const TempDir& home, std::vector<std::pair<std::string, std::string>> env = {}) {
  ServeProcess opts;
  opts.home = home.path();
  opts.xdg_config_home = home.path() / "config";
  opts.env = std::move(env);
  opts.args.clear();
  auto c = BridgeClient::start(std::move(opts));
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error());
  return c ? std::move(*c) : nullptr;
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool has_line_ending(const BridgeClient& c, std::string_view tail) {
  for (const auto& l : c.stdout_lines())
    if (l.ends_with(tail)) return true;
  return false;
}

TEST(ServeCommands, AnswersThroughTheBridge) {
  TempDir home;
  auto c = start(home);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->invoke("app_version"), bj::value("0.5.0"));
  // Only the exact name is a command; the shell answers anything else.
  EXPECT_EQ(c->invoke("app_version "), std::unexpected(std::string("Command app_version  not found")));
  EXPECT_EQ(c->invoke("App_version"), std::unexpected(std::string("Command App_version not found")));

  EXPECT_EQ(c->invoke("write_text_file", bj::object{{"contents", "x"}}),
            std::unexpected(std::string("invalid args `path` for command `write_text_file`: command write_text_file "
                                        "missing required key path")));
  EXPECT_EQ(c->invoke("write_text_file", bj::object{{"path", 5}, {"contents", "x"}}),
            std::unexpected(std::string(
                "invalid args `path` for command `write_text_file`: invalid type: integer `5`, expected a string")));

  auto target = home.path() / "rows.csv";
  const std::string csv = "a;b\r\nä;\"x\"\n";
  EXPECT_EQ(c->invoke("write_text_file", bj::object{{"path", target.string()}, {"contents", csv}, {"mode", "0600"}}),
            bj::value(nullptr));
  EXPECT_EQ(read_all(target), csv);

  // The failure text is the catalogue's, German before the settings choose.
  auto missing = (home.path() / "no-such-folder" / "rows.csv").string();
  EXPECT_EQ(c->invoke("write_text_file", bj::object{{"path", missing}, {"contents", csv}}),
            std::unexpected("Datei " + missing + " nicht geschrieben: No such file or directory (os error 2)"));
  // A folder cannot be written as a file, whoever runs the test.
  EXPECT_EQ(c->invoke("write_text_file", bj::object{{"path", home.path().string()}, {"contents", csv}}),
            std::unexpected("Datei " + home.path().string() + " nicht geschrieben: Is a directory (os error 21)"));

  EXPECT_EQ(c->invoke("report_frontend_error", bj::object{{"message", ""}}), bj::value(nullptr));
  EXPECT_EQ(c->invoke("report_frontend_boot", bj::object{{"info", "abc"}}), bj::value(nullptr));
  ASSERT_TRUE(c->wait_for_line("bundle loaded: abc").has_value());
  EXPECT_TRUE(has_line_ending(*c, " ERROR frontend: "));
  EXPECT_TRUE(has_line_ending(*c, "  INFO frontend: bundle loaded: abc"));
  // The bridge's connection counts as the page's finished load.
  EXPECT_TRUE(has_line_ending(*c, " INFO frontend: WebView-Navigation url=http://127.0.0.1:" +
                                      std::to_string(c->port()) + "/ event=Finished"));
  EXPECT_EQ(c->stop(), 0);
}

TEST(ServeCommands, FrontendReportsPassTheLogFilter) {
  TempDir home;
  auto c = start(home, {{"ORVU_LOG", "warn"}});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->invoke("report_frontend_boot", bj::object{{"info", "abc"}}), bj::value(nullptr));
  EXPECT_EQ(c->invoke("report_frontend_error", bj::object{{"message", "boom (app.js:3)"}}), bj::value(nullptr));
  ASSERT_TRUE(c->wait_for_line("ERROR frontend: boom (app.js:3)").has_value());
  for (const auto& l : c->stdout_lines()) {
    EXPECT_EQ(l.find("bundle loaded"), std::string::npos) << l;
    EXPECT_EQ(l.find("WebView-Navigation"), std::string::npos) << l;
    EXPECT_EQ(l.find("DEBUG"), std::string::npos) << l;
  }
  EXPECT_EQ(c->stop(), 0);
}

}  // namespace
