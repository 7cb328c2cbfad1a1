// The bearer token in a real Secret Service (tests/keyring): the current
// service first, the older one only when the current has no entry, entries
// seeded and read with secret-tool.
#include <cstdlib>
#include <iostream>
#include <string>

#include <gtest/gtest.h>

#include "k8s_core/prometheus.hpp"
#include "support/keyring_fixture.hpp"

using orvu_test::KeyringFixture;

namespace {

const std::string kCurrent(k8s_core::kPrometheusTokenService);
const std::string kOld(k8s_core::kPrometheusTokenServiceOld);

std::string loaded(const std::string& id) {
  auto r = k8s_core::load_prometheus_token(id);
  if (!r) return "error: " + r.error();
  if (!*r) return "<none>";
  return std::string((*r)->view());
}

}  // namespace

TEST(PrometheusToken, CurrentServiceFirstThenTheOldOneNeverCopied) {
  auto& k = KeyringFixture::shared();
  EXPECT_EQ(loaded("ctx-empty"), "<none>");

  k.seed(kOld, "ctx-old", "old-token");
  EXPECT_EQ(loaded("ctx-old"), "old-token");
  EXPECT_EQ(k.count(kCurrent, "ctx-old"), 0) << "the old entry is not copied";

  k.seed(kOld, "ctx-both", "old-token");
  k.seed(kCurrent, "ctx-both", "new-token");
  EXPECT_EQ(loaded("ctx-both"), "new-token");
}

TEST(PrometheusToken, SettingStoresTrimmedOrRemoves) {
  auto& k = KeyringFixture::shared();
  k.seed(kOld, "ctx-set", "old-stays");
  struct Case {
    std::optional<std::string> token;
    bool answer;
    std::optional<std::string> stored;
  } cases[] = {
      {" abc ", true, "abc"},
      {"\tnext\n", true, "next"},
      {"  ", false, std::nullopt},
      {"again", true, "again"},
      {std::nullopt, false, std::nullopt},
      {std::nullopt, false, std::nullopt},  // nothing left to remove
  };
  for (const auto& c : cases) {
    auto r = k8s_core::set_prometheus_token("ctx-set", c.token);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, c.answer) << c.token.value_or("null");
    EXPECT_EQ(k.lookup(kCurrent, "ctx-set"), c.stored) << c.token.value_or("null");
    EXPECT_EQ(k.lookup(kOld, "ctx-set"), "old-stays");
  }
  auto none = k8s_core::set_prometheus_token("", std::string("x"));
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().starts_with("Schlüsselbund nicht verfügbar: ")) << none.error();
}

// A store that cannot be asked (its keyring stopped) is an error, not a
// fallback to the older service. In a process of its own: the store keeps its
// first bus connection for the whole process.
TEST(PrometheusToken, StoreErrorOnTheCurrentServiceIsAnError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::string error;
        auto k = KeyringFixture::start(error);
        if (!k) {
          std::cerr << "no keyring: " << error;
          std::exit(3);
        }
        k->seed(kOld, "ctx-stopped", "old-token");
        k->stop_keyring();
        ::setenv("DBUS_SESSION_BUS_ADDRESS", k->bus_address().c_str(), 1);
        std::cerr << "result: " << loaded("ctx-stopped") << "\n";
        // The keyring's session ends when this process has exited: ending it
        // first would make GLib end the process on losing its bus.
        k->remove_folder();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0),
      "result: error: The name org.freedesktop.secrets was not provided by any .service files");
}
