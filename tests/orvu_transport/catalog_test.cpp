#include "orvu_transport/catalog.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "orvu_transport/composite_messages.hpp"
#include "orvu_transport/language_guard.hpp"
#include "platform/json.hpp"

namespace orvu_transport {
namespace {

using testing::LanguageGuard;
constexpr auto EN = Language::English;
constexpr auto DE = Language::German;

struct Reference {
  std::vector<std::string> params;
  std::string en;
  std::string de;
};

// The reference texts, one entry per key with its parameters and both
// templates, kept outside the program so an edit of a table shows up here.
std::map<std::string, Reference> load_reference() {
  std::ifstream in(ORVU_FIXTURES_DIR "/catalog/messages.json", std::ios::binary);
  std::stringstream buf;
  buf << in.rdbuf();
  auto doc = platform::json::parse_document(buf.str());
  EXPECT_TRUE(doc.has_value()) << (doc ? "" : doc.error().describe());
  std::map<std::string, Reference> out;
  if (!doc) return out;
  for (const auto& v : doc->as_array()) {
    const auto& o = v.as_object();
    Reference r;
    for (const auto& p : o.at("params").as_array()) r.params.emplace_back(p.as_string());
    r.en = o.at("en").as_string();
    r.de = o.at("de").as_string();
    EXPECT_TRUE(out.emplace(std::string(o.at("key").as_string()), std::move(r)).second);
  }
  return out;
}

std::map<std::string, std::string> table_map(Language language) {
  std::map<std::string, std::string> out;
  for (const auto& e : catalog_table(language)) out.emplace(std::string(e.key), std::string(e.text));
  return out;
}

TEST(Catalog, TablesHoldExactlyTheReferenceKeysAndTextsByteForByte) {
  const auto reference = load_reference();
  ASSERT_EQ(reference.size(), 90u);
  for (auto language : {EN, DE}) {
    SCOPED_TRACE(testing::name(language));
    const auto table = table_map(language);
    ASSERT_EQ(table.size(), catalog_table(language).size()) << "duplicate key in a table";
    std::set<std::string> table_keys, reference_keys;
    for (const auto& [k, _] : table) table_keys.insert(k);
    for (const auto& [k, _] : reference) reference_keys.insert(k);
    EXPECT_EQ(table_keys, reference_keys);
    for (const auto& [key, ref] : reference) {
      auto it = table.find(key);
      if (it == table.end()) continue;
      EXPECT_FALSE(it->second.empty()) << key;
      EXPECT_EQ(it->second, language == EN ? ref.en : ref.de) << key;
      // What callers pass renders every placeholder of the template.
      Params params;
      for (const auto& p : ref.params) params.emplace_back(p, "<" + p + ">");
      EXPECT_EQ(translate(language, key, params).find('{'), std::string::npos) << key;
    }
  }
}

TEST(Catalog, SpecialCharactersAreExact) {
  // Written out here as well as in the fixture: these are the texts a
  // careless edit or an encoding slip breaks first.
  EXPECT_EQ(translate(DE, "ipc.execDisabled"),
            "Kommandos im Pod sind ausgeschaltet. In den Einstellungen unter \xE2\x80\x9E"
            "Assistent\" einschalten.");
  EXPECT_EQ(translate(EN, "ipc.execDisabled"),
            "Commands inside pods are switched off. Enable them in the settings under \xE2\x80\x9C"
            "Assistant\xE2\x80\x9D.");
  EXPECT_EQ(translate(EN, "cmd.previewExpired"), "Preview expired \xE2\x80\x94 please check again");
  EXPECT_EQ(translate(DE, "error.metadataParse", {{"error", "x"}}), "Metadaten sind besch\xC3\xA4" "digt: x");
  for (auto language : {EN, DE}) {
    for (auto key : {"ssh.forwardLoopback", "ssh.forwardUnreachable", "conn.loopbackKubeconfig"}) {
      auto text = translate(language, key);
      EXPECT_EQ(text.substr(0, 2), "\n\n") << key;
      EXPECT_NE(text[2], '\n') << key;
    }
    EXPECT_NE(translate(language, "provider.authHint").front(), '\n');
  }
}

struct Case {
  Language language;
  std::string key;
  Params params;
  std::string expected;
};

TEST(Catalog, RendersTableOfCases) {
  const std::vector<Case> cases = {
      {EN, "error.unknownContext", {{"context", "prod-eu"}}, "unknown context: prod-eu"},
      {DE, "error.unknownContext", {{"context", "prod-eu"}}, "unbekannter Context: prod-eu"},
      // every occurrence of a placeholder
      {EN, "prom.urlNoScheme", {{"url", "prom:9090"}},
       "The address prom:9090 needs a scheme \xE2\x80\x94 for example http://prom:9090 or https://prom:9090."},
      {DE, "prom.urlNoScheme", {{"url", "prom:9090"}},
       "Die Adresse prom:9090 braucht ein Schema \xE2\x80\x94 etwa http://prom:9090 oder https://prom:9090."},
      // a placeholder without a parameter stays as written
      {EN, "cmd.confirmMissing", {}, "Confirmation missing: please type {name}"},
      {DE, "cmd.confirmMissing", {}, "Best\xC3\xA4tigung fehlt: bitte {name} eingeben"},
      // a parameter the template lacks changes nothing
      {EN, "tray.show", {{"error", "boom"}}, "Show window"},
      {DE, "tray.show", {{"error", "boom"}}, "Fenster zeigen"},
      // keys are compared byte for byte, case included
      {EN, "error.unknowncontext", {{"context", "a"}}, "error.unknowncontext"},
      {DE, "Error.unknownContext", {{"context", "a"}}, "Error.unknownContext"},
      // an unknown key is its own template, in both languages
      {EN, "no.suchKey", {}, "no.suchKey"},
      {DE, "no.suchKey", {}, "no.suchKey"},
      {EN, "", {}, ""},
      {DE, "x.{a}", {{"a", "1"}}, "x.1"},
      // an empty value removes the placeholder
      {EN, "error.connect", {{"context", ""}, {"error", "timeout"}}, "Connection to context  failed: timeout"},
      // parameters are found by name, whatever their order
      {DE, "error.connect", {{"error", "timeout"}, {"context", "dev"}},
       "Verbindung zu Context dev fehlgeschlagen: timeout"},
      // of two parameters with one name the first wins
      {EN, "alert.measured", {{"value", "1"}, {"value", "2"}}, "measured: 1"},
      // values are inserted verbatim and never scanned again
      {EN, "ssh.hostKeyMismatch", {{"host", "{path}"}, {"path", "/home/u/.ssh/known_hosts"}, {"line", "12"}},
       "The host key of {path} differs from /home/u/.ssh/known_hosts (line 12). The connection was aborted "
       "\xE2\x80\x94 this may be an attack. If the change is legitimate, remove the old entry by hand."},
      {EN, "error.connect", {{"context", "{error}"}, {"error", "x"}}, "Connection to context {error} failed: x"},
      {EN, "error.connect", {{"context", "{context}"}, {"error", "{"}}, "Connection to context {context} failed: {"},
      // braces that form no placeholder stay as they are
      {EN, "a{b", {{"b", "1"}}, "a{b"},
      {EN, "{{b}}", {{"b", "1"}}, "{1}"},
      {EN, "{b{b}", {{"b", "1"}}, "{b1"},
      {EN, "}{b}{", {{"b", "1"}}, "}1{"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(testing::name(c.language)) + " " + c.key);
    EXPECT_EQ(translate(c.language, c.key, c.params), c.expected);
    LanguageGuard guard(c.language);
    EXPECT_EQ(translate(c.key, c.params), c.expected);
  }
}

TEST(Catalog, LanguageIsGermanUntilSetAndFollowsTheSetter) {
  // Every test puts the language back, so this holds in a shared process too.
  EXPECT_EQ(CatalogLanguage::get(), DE);
  EXPECT_EQ(translate("tray.quit"), "Beenden");
  {
    LanguageGuard guard(EN);
    EXPECT_EQ(CatalogLanguage::get(), EN);
    EXPECT_EQ(translate("tray.quit"), "Quit");
    CatalogLanguage::set(DE);
    EXPECT_EQ(translate("tray.quit"), "Beenden");
  }
  EXPECT_EQ(CatalogLanguage::get(), DE);
}

TEST(Catalog, CatalogHasExactlyItsKeys) {
  EXPECT_TRUE(catalog_has("tray.show"));
  EXPECT_TRUE(catalog_has("provider.authHint"));
  EXPECT_FALSE(catalog_has("tray.Show"));
  EXPECT_FALSE(catalog_has("io.write"));
  EXPECT_FALSE(catalog_has(""));
}

// Renderers on several threads while another flips the language: each text
// is wholly one language, also when it is built from several parts.
TEST(Catalog, RenderingWhileTheLanguageFlipsGivesWholeTextsInOneLanguage) {
  LanguageGuard guard(DE);
  const Params params = {{"context", "prod"}, {"error", "timeout"}};
  const std::string simple_en = translate(EN, "error.connect", params);
  const std::string simple_de = translate(DE, "error.connect", params);
  const auto composite = [](Language l) {
    return forward_failure_text(l, "bastion", "127.0.0.1", 6443, "refused", ForwardTarget::Loopback);
  };
  const std::string composite_en = composite(EN);
  const std::string composite_de = composite(DE);

  constexpr int kRenderers = 4;
  constexpr int kRounds = 20000;
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::thread flipper([&] {
    bool english = false;
    while (!stop.load()) {
      english = !english;
      CatalogLanguage::set(english ? EN : DE);
    }
  });
  std::vector<std::thread> renderers;
  for (int t = 0; t < kRenderers; ++t) {
    renderers.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        auto s = translate("error.connect", params);
        if (s != simple_en && s != simple_de) wrong.fetch_add(1);
        auto c = forward_failure_text("bastion", "127.0.0.1", 6443, "refused", ForwardTarget::Loopback);
        if (c != composite_en && c != composite_de) wrong.fetch_add(1);
      }
    });
  }
  for (auto& r : renderers) r.join();
  stop.store(true);
  flipper.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace orvu_transport
