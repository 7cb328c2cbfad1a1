// The quantity readers against the API server's own reading: each text is
// written into a LimitRange created as a server-side dry run on the local test
// cluster. Where the server refuses the text, the readers read 0; where it
// takes it, the readers give the text and the canonical quantity the server
// would store in its place (another text: "1500k" for "1.5M", "100e18" for
// "1e20") the same amount, the one the table expects. ORVU_TEST_CLUSTER names
// the cluster directory; without it the test is skipped, except in CI.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <cmath>
#include <filesystem>
#include <optional>
#include <string>

#include "k8s_core/quantity.hpp"
#include "support/config_env.hpp"
#include "support/test_cluster.hpp"

namespace k8s_core {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using orvu_test::cluster;

// What the server made of a quantity text.
struct ServerReading {
  bool refused = false;   // the grammar does not allow the text
  std::string canonical;  // otherwise the quantity as the server writes it
};

// The server's reading of `text` as the maximum CPU and memory of a
// container in a LimitRange (dry run, nothing is stored; a LimitRange takes
// negative amounts too). Any other answer than the quantity or the grammar's
// refusal fails the test.
std::optional<ServerReading> server_reading(const std::string& text) {
  const bj::value limit_range = {
      {"apiVersion", "v1"},
      {"kind", "LimitRange"},
      {"metadata", {{"name", "orvu-quantity-probe"}, {"namespace", "default"}}},
      {"spec", {{"limits", bj::array{bj::object{{"type", "Container"}, {"max", {{"cpu", text}, {"memory", text}}}}}}}}};
  const fs::path file = fs::temp_directory_path() / ("orvu-quantity-" + std::to_string(::getpid()) + ".json");
  orvu_test::spit(file, bj::serialize(limit_range));
  const auto r = cluster()->try_kubectl("create --dry-run=server -o json -f " + file.string());
  fs::remove(file);
  if (r.status == 0) {
    const auto brace = r.out.find('{');
    boost::system::error_code ec;
    const bj::value answer = bj::parse(brace == std::string::npos ? "" : r.out.substr(brace), ec);
    if (ec) {
      ADD_FAILURE() << text << ": not JSON:\n" << r.out;
      return std::nullopt;
    }
    const auto& max = answer.at("spec").at("limits").at(0).at("max");
    const auto cpu = bj::value_to<std::string>(max.at("cpu"));
    EXPECT_EQ(cpu, bj::value_to<std::string>(max.at("memory"))) << text;
    return ServerReading{false, cpu};
  }
  // The decoder's two refusals: the text's shape, or a suffix it does not know.
  for (const char* refusal : {"quantities must match the regular expression", "unable to parse quantity's suffix"})
    if (r.out.find(refusal) != std::string::npos) return ServerReading{true, {}};
  ADD_FAILURE() << text << ": unexpected answer:\n" << r.out;
  return std::nullopt;
}

TEST(QuantityCluster, ReadersAgreeWithTheApiServer) {
  REQUIRE_CLUSTER();
  // Amounts below a thousandth ("100n", "3u") are left out: the server rounds
  // every resource list up to whole thousandths when it stores it ("1m"), which
  // is no reading of the text; the unit tables hold them.
  constexpr double kRefused = NAN;
  const struct {
    const char* text;
    double amount;  // in cores or bytes; kRefused where the grammar refuses the text
  } cases[] = {
      {"1k", 1e3},          {"1.5M", 1.5e6},       {"2Ei", 0x1p61},       {"10m", 0.01},        {"1e3", 1e3},
      {"1E3", 1e3},         {"1E", 1e18},          {"0.1", 0.1},          {"-1", -1},           {"1Ki", 1024},
      {"250m", 0.25},       {"1.5", 1.5},          {"64Mi", 0x1p26},
      {"1.5Gi", 0x1.8p30},  {"2Ti", 0x1p41},       {"1Pi", 0x1p50},       {"3G", 3e9},          {"4T", 4e12},
      {"5P", 5e15},         {"1e-3", 1e-3},        {"1E-3", 1e-3},        {"1e+3", 1e3},        {"2.5e2", 250},
      {"+2", 2},            {".5", 0.5},           {"5.", 5},             {"1.G", 1e9},         {"-250m", -0.25},
      {"007", 7},           {"1e20", 1e20},        {"10E", 1e19},         {"-3Ki", -3072},      {"1.5E", 1.5e18},
      {" 1Ki ", 1024},      {"8Ei", 0x1p63},
      // The server reads a suffix or sign without digits as 0; so do the readers.
      {"k", 0},             {"+", 0},              {".", 0},
      {"1 k", kRefused},    {"1kk", kRefused},     {"1.2.3", kRefused},   {"", kRefused},       {"1e+", kRefused},
      {"1e3m", kRefused},   {"1ki", kRefused},     {"1K", kRefused},      {"1e", kRefused},     {"1Ee3", kRefused},
      {"1Mi3", kRefused},   {"1e3.5", kRefused},   {"abc", kRefused},     {"0x10", kRefused},   {"1,5", kRefused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("quantity \"") + c.text + "\"");
    EXPECT_DOUBLE_EQ(parse_memory_bytes(c.text), std::isnan(c.amount) ? 0 : c.amount);
    EXPECT_DOUBLE_EQ(parse_cpu_millis(c.text), std::isnan(c.amount) ? 0 : c.amount * 1000);
    const auto server = server_reading(c.text);
    if (!server) continue;
    if (std::isnan(c.amount)) {
      EXPECT_TRUE(server->refused) << "the server read " << server->canonical;
      continue;
    }
    if (server->refused) {
      ADD_FAILURE() << "the server refused it";
      continue;
    }
    EXPECT_DOUBLE_EQ(parse_memory_bytes(server->canonical), c.amount) << "canonical " << server->canonical;
    EXPECT_DOUBLE_EQ(parse_cpu_millis(server->canonical), c.amount * 1000) << "canonical " << server->canonical;
  }
}

}  // namespace
}  // namespace k8s_core
