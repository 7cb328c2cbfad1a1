// The application commands from the outside: the real program in --serve
// mode, driven through the command bridge as the page drives it.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <fstream>

#include <boost/json.hpp>

#include "support/serve_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using orvu_test::BridgeClient;
using orvu_test::TempDir;
using orvu_test::has_line_ending;
using orvu_test::slurp;
using orvu_test::start_serve;

TEST(ServeCommands, AnswersThroughTheBridge) {
  TempDir home;
  auto c = start_serve(home);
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
  EXPECT_EQ(slurp(target), csv);

  // The failure text is the catalogue's, in the settings' language: English
  // while the (fresh) settings name none.
  auto missing = (home.path() / "no-such-folder" / "rows.csv").string();
  EXPECT_EQ(c->invoke("write_text_file", bj::object{{"path", missing}, {"contents", csv}}),
            std::unexpected("File " + missing + " not written: No such file or directory (os error 2)"));
  // A folder cannot be written as a file, whoever runs the test.
  EXPECT_EQ(c->invoke("write_text_file", bj::object{{"path", home.path().string()}, {"contents", csv}}),
            std::unexpected("File " + home.path().string() + " not written: Is a directory (os error 21)"));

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


// The filter variable against the records the running program writes: its
// own start (debug, k8s_app_lib), the server's (info, another target), and
// the interface's reports (info and error, frontend).
TEST(ServeCommands, LogFilterTableOnTheProgramsStdout) {
  struct Case {
    const char* name;
    std::optional<std::string> filter;
    bool app_debug, other_info, frontend_info, frontend_error;
  };
  const std::vector<Case> cases = {
      {"unset", std::nullopt, true, true, true, true},
      {"warn", "warn", false, false, false, true},
      {"replaces the default", "warn,k8s_app_lib=trace", true, false, false, true},
      {"one bad directive", "k8s_app_lib=info,k8s_core=loud", true, true, true, true},
      {"empty pieces dropped", ",,error,,", false, false, false, true},
      {"set but empty", "", false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    std::vector<std::pair<std::string, std::string>> env;
    if (c.filter) env.emplace_back("ORVU_LOG", *c.filter);
    auto client = start_serve(home, env);
    ASSERT_TRUE(client);
    ASSERT_EQ(client->invoke("report_frontend_boot", bj::object{{"info", "probe"}}), bj::value(nullptr));
    ASSERT_EQ(client->invoke("report_frontend_error", bj::object{{"message", "probe failed"}}), bj::value(nullptr));
    ASSERT_EQ(client->stop(), 0);
    bool app_debug = false, other_info = false, frontend_info = false, frontend_error = false;
    std::size_t records = 0;
    for (const auto& l : client->stdout_lines()) {
      if (l.starts_with("http://")) continue;  // the address line, not a record
      ++records;
      app_debug |= l.find(" DEBUG k8s_app_lib::run: starting") != std::string::npos;
      other_info |= l.find(" INFO platform::shell::serve: ") != std::string::npos;
      frontend_info |= l.ends_with(" INFO frontend: bundle loaded: probe");
      frontend_error |= l.ends_with(" ERROR frontend: probe failed");
    }
    EXPECT_EQ(app_debug, c.app_debug);
    EXPECT_EQ(other_info, c.other_info);
    EXPECT_EQ(frontend_info, c.frontend_info);
    EXPECT_EQ(frontend_error, c.frontend_error);
    if (c.filter && c.filter->empty()) EXPECT_EQ(records, 0u);
  }
}

}  // namespace

// The records that name what a log, a shell or a forward is opened on take
// each key once: a key given twice is refused with the reader's text before
// anything is started (no context is even looked up), whatever the order.
TEST(ServeCommands, StreamRequestsRefuseAKeyGivenTwice) {
  TempDir home;
  auto c = start_serve(home);
  ASSERT_TRUE(c);
  struct Case {
    std::string command, args, error;
  };
  const std::vector<Case> cases{
      {"start_logs",
       R"({"context":"x","request":{"namespace":"a","pod":"p","namespace":"b"},"channel":"__CHANNEL__:1"})",
       "invalid args `request` for command `start_logs`: duplicate field `namespace`"},
      {"start_logs", R"({"context":"x","request":{"namespace":"a","pod":"p","follow":true,"follow":false},)"
                     R"("channel":"__CHANNEL__:1"})",
       "invalid args `request` for command `start_logs`: duplicate field `follow`"},
      {"start_shell",
       R"({"context":"x","request":{"namespace":"a","pod":"p","pod":"q"},"channel":"__CHANNEL__:2"})",
       "invalid args `request` for command `start_shell`: duplicate field `pod`"},
      {"start_port_forward",
       R"({"target":{"context":"x","namespace":"a","kind":"Pod","name":"p","remotePort":80,"remotePort":81}})",
       "invalid args `target` for command `start_port_forward`: duplicate field `remotePort`"},
      // Once each: read as usual, so the next failure is the unknown context.
      {"start_port_forward", R"({"target":{"context":"x","namespace":"a","kind":"Pod","name":"p","remotePort":80}})",
       "unknown context: x"},
  };
  std::uint64_t id = 1u << 20;  // apart from the client's own call ids
  for (const auto& k : cases) {
    SCOPED_TRACE(k.command + " " + k.args);
    ++id;
    c->send_raw(R"({"id":)" + std::to_string(id) + R"(,"cmd":")" + k.command + R"(","args":)" + k.args + "}");
    auto answer = c->wait_answer(id);
    ASSERT_FALSE(answer) << bj::serialize(*answer);
    EXPECT_EQ(answer.error(), k.error);
  }
}
