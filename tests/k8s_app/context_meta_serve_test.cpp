// The context metadata commands from the outside: the real program in
// --serve mode with a prepared kubeconfig and contexts.json, driven through
// the command bridge; the document checked on disk and after a new launch.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "k8s_core/context_store.hpp"
#include "support/serve_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using orvu_test::BridgeClient;
using orvu_test::TempDir;
using orvu_test::invoke_ok;
using orvu_test::slurp;
using orvu_test::spit;

std::vector<std::string> names_of(const bj::value& snapshot) {
  std::vector<std::string> out;
  for (const auto& e : snapshot.at("contexts").as_array()) out.emplace_back(e.at("contextName").as_string());
  return out;
}

TEST(ContextMetaServe, ChangesReachTheFileAndTheNextLaunch) {
  TempDir dir;
  const fs::path home = dir.path() / "home";
  const fs::path xdg = home / ".config";
  const fs::path file = xdg / "orvu" / "k8s" / "contexts.json";
  const fs::path kubeconfig = home / ".kube" / "config";
  spit(kubeconfig, R"(apiVersion: v1
kind: Config
clusters:
- {name: c, cluster: {server: "https://127.0.0.1:6443"}}
users:
- {name: u, user: {token: t}}
contexts:
- {name: alpha, context: {cluster: c, user: u}}
- {name: beta, context: {cluster: c, user: u}}
- {name: gamma, context: {cluster: c, user: u}}
)");
  const auto a = k8s_core::context_id(kubeconfig, "alpha");
  const auto b = k8s_core::context_id(kubeconfig, "beta");
  const auto c_id = k8s_core::context_id(kubeconfig, "gamma");
  const std::string gone = "00000000000000000000000000000001";
  // A context that left the kubeconfig keeps its pinned entry, order 7.
  spit(file, bj::serialize(bj::object{{"contexts", {{gone, {{"pinned", true}, {"order", 7}}}}}}));

  auto start = [&] { return orvu_test::start_serve(home, xdg, {{"KUBECONFIG", ""}}); };

  auto c = start();
  ASSERT_TRUE(c);
  EXPECT_EQ(names_of(invoke_ok(*c, "list_contexts")), (std::vector<std::string>{"alpha", "beta", "gamma"}));

  auto e = invoke_ok(*c, "set_context_pinned", {{"id", b}, {"pinned", true}});
  EXPECT_EQ(e.at("id"), bj::value(b));
  EXPECT_EQ(e.at("order"), bj::value(8));
  EXPECT_EQ(e.at("status"), bj::value("disconnected"));
  invoke_ok(*c, "set_context_pinned", {{"id", c_id}, {"pinned", true}});
  EXPECT_EQ(invoke_ok(*c, "set_context_color", {{"id", c_id}, {"color", "#C0FFEE"}}).at("color"),
            bj::value("#c0ffee"));
  invoke_ok(*c, "set_context_display_name", {{"id", a}, {"displayName", " Zulu"}});

  // Failures reach the page as the catalogue's text and change nothing.
  const std::string saved = slurp(file);
  EXPECT_EQ(c->invoke("set_context_color", bj::object{{"id", a}, {"color", "#00ff0"}}),
            std::unexpected(std::string("The metadata is corrupted: Farbe erwartet #rrggbb, war #00ff0")));
  EXPECT_EQ(c->invoke("set_context_production", bj::object{{"id", gone}, {"isProduction", true}}),
            std::unexpected("unknown context: " + gone));
  EXPECT_EQ(c->invoke("reorder_contexts", bj::object{{"ids", bj::array{c_id, "nope", b}}}),
            std::unexpected(std::string("unknown context: nope")));
  // The reorder saved gamma before it met the unknown id.
  auto doc = bj::parse(slurp(file));
  EXPECT_EQ(doc.at("contexts").at(c_id).at("order"), bj::value(0));
  EXPECT_EQ(doc.at("contexts").at(b).at("order"), bj::value(8));
  EXPECT_NE(slurp(file), saved);

  // Pinned gamma (0) before pinned beta (8), then alpha under its display name.
  EXPECT_EQ(names_of(invoke_ok(*c, "list_contexts")), (std::vector<std::string>{"gamma", "beta", "alpha"}));
  EXPECT_EQ(c->stop(), 0);

  // The document as written: every key, the entry of the gone context kept.
  doc = bj::parse(slurp(file));
  EXPECT_EQ(doc.at("contexts").at(gone), bj::parse(R"({"displayName":null,"color":null,"icon":null,"pinned":true,
      "order":7,"isProduction":false,"tunnel":null,"alerts":[],"prometheus":null})"));
  EXPECT_EQ(doc.at("contexts").at(a).at("displayName"), bj::value(" Zulu"));
  EXPECT_FALSE(fs::exists(file.string() + ".tmp"));

  c = start();
  ASSERT_TRUE(c);
  auto list = invoke_ok(*c, "list_contexts");
  EXPECT_EQ(names_of(list), (std::vector<std::string>{"gamma", "beta", "alpha"}));
  EXPECT_EQ(list.at("contexts").at(0).at("color"), bj::value("#c0ffee"));
  EXPECT_EQ(list.at("contexts").at(2).at("displayName"), bj::value(" Zulu"));
}

}  // namespace
