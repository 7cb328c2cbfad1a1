/*
 * Checks how cluster failures turn into English and German sentences. The tests build a CoreError
 * from one of its variants, or let kind_request_error pick the variant from an HTTP status, and
 * compare the rendered text with expected sentences. to_text is given the language as an argument,
 * while display and to_text_with_loopback_hint take none and follow the ambient language, which a
 * LanguageGuard has to set before the call.
 */
#include "k8s_core/core_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "orvu_transport/language_guard.hpp"
#include "platform/json.hpp"

namespace k8s_core {
namespace {

using orvu_transport::Language;
using orvu_transport::testing::LanguageGuard;
constexpr auto EN = Language::English;
constexpr auto DE = Language::German;

TEST(CoreError, NoConfigDirInBothLanguages) {
  const CoreError e{CoreError::NoConfigDir{}};
  EXPECT_EQ(to_text(e, EN), "no configuration directory could be determined for this platform");
  // Non-ASCII letters are written as UTF-8 hex escapes. Here the escape ends by itself because r
  // is no hex digit; where the next letter is one, as in the strings for "über" and "beschädigt"
  // below, the literal must be split or the letter would be swallowed by the escape.
  EXPECT_EQ(to_text(e, DE), "kein Konfigurationsverzeichnis f\xC3\xBCr diese Plattform ermittelbar");
  // display has no language parameter, so without this guard the result would depend on whatever
  // language is ambient when the test runs.
  LanguageGuard guard(EN);
  std::string sink;
  display(e, sink);
  EXPECT_EQ(sink, "no configuration directory could be determined for this platform");
}

TEST(CoreError, CommandShowsItsMessageVerbatimInEitherLanguage) {
  // Already rendered by the command engine: braces in it are data.
  const CoreError e{CoreError::Command{"Vorschau abgelaufen {name} \xE2\x80\x94 error.connect"}};
  // The text must pass through untouched: {name} is not filled in as a placeholder and
  // error.connect is not looked up as a message key, even though both look like catalogue
  // material.
  EXPECT_EQ(to_text(e, EN), "Vorschau abgelaufen {name} \xE2\x80\x94 error.connect");
  EXPECT_EQ(to_text(e, DE), "Vorschau abgelaufen {name} \xE2\x80\x94 error.connect");
}

TEST(CoreError, KubeconfigReadShowsInvalidPathBytesAsReplacementAndTheOsError) {
  // The bytes FF and FE can't occur in valid UTF-8. Each becomes its own U+FFFD (EF BF BD), so the
  // expected text holds two of them. The literal is split before "config" because c is a hex
  // digit.
  const std::filesystem::path path = "/nonexistent-orvu/kube\xFF\xFE" "config.yaml";
  std::error_code ec;
  (void)std::filesystem::file_size(path, ec);  // a real failed read of that path
  // The expected sentences hard-code "os error 2", so the test stops here if the read failed for
  // another reason. The wording itself is taken from ec.message(), since it differs between
  // platforms.
  ASSERT_EQ(ec.value(), ENOENT);
  const CoreError e{CoreError::KubeconfigRead{path, ec}};
  EXPECT_EQ(to_text(e, EN), "Could not read kubeconfig /nonexistent-orvu/kube\xEF\xBF\xBD\xEF\xBF\xBD" "config.yaml: " +
                                ec.message() + " (os error 2)");
  EXPECT_EQ(to_text(e, DE), "Kubeconfig /nonexistent-orvu/kube\xEF\xBF\xBD\xEF\xBF\xBD" "config.yaml konnte nicht "
                            "gelesen werden: " + ec.message() + " (os error 2)");
}

// One row per variant, each rendered in both languages. Field values such as "bad yaml" or
// "forbidden" are inserted unchanged; only the sentence around them is translated.
TEST(CoreError, EveryVariantRendersItsKeyWithAllFields) {
  using E = CoreError;
  // The array is cut off after the comma, so parsing is bound to fail and error() can be taken
  // directly. The rows reuse its detail, which keeps the parser's wording out of the expectations.
  auto parse_error = platform::json::parse("[1,").error();
  // Carries a key with its arguments instead of a finished sentence, so the wording is chosen only
  // when to_text runs.
  auto cause = platform::Error::make("ipc.settingsNotSaved", {{"error", "disk full"}});
  struct Case {
    CoreError error;
    std::string en;
    std::string de;
  };
  const std::vector<Case> cases = {
      {{E::KubeconfigRead{"/k", std::make_error_code(std::errc::permission_denied)}},
       "Could not read kubeconfig /k: " + std::make_error_code(std::errc::permission_denied).message() +
           " (os error 13)",
       "Kubeconfig /k konnte nicht gelesen werden: " +
           std::make_error_code(std::errc::permission_denied).message() + " (os error 13)"},
      {{E::KubeconfigParse{"/k", "bad yaml"}},
       "Kubeconfig /k cannot be parsed: bad yaml",
       "Kubeconfig /k ist nicht parsebar: bad yaml"},
      // a cause that is itself a catalogue message follows the same language
      {{E::MetadataStore{cause}},
       "Could not save the metadata: Settings not saved: disk full",
       "Metadaten konnten nicht gespeichert werden: Einstellungen nicht gespeichert: disk full"},
      {{E::MetadataParse{parse_error}},
       "The metadata is corrupted: " + parse_error.detail,
       "Metadaten sind besch\xC3\xA4" "digt: " + parse_error.detail},
      {{E::NoConfigDir{}},
       "no configuration directory could be determined for this platform",
       "kein Konfigurationsverzeichnis f\xC3\xBCr diese Plattform ermittelbar"},
      {{E::Discovery{"Deployment (apps/v1)", "not found"}},
       "Resource kind Deployment (apps/v1) not found: not found",
       "Ressourcentyp Deployment (apps/v1) nicht gefunden: not found"},
      {{E::DiscoveryUnreachable{"Pod (v1)", "forbidden"}},
       "Could not look up Pod (v1): forbidden",
       "Auskunft \xC3\xBC" "ber Pod (v1) kam nicht zustande: forbidden"},
      {{E::Connect{"prod", "timeout"}},
       "Connection to context prod failed: timeout",
       "Verbindung zu Context prod fehlgeschlagen: timeout"},
      {{E::Manifest{"line 3"}}, "Manifest cannot be read: line 3", "Manifest nicht lesbar: line 3"},
      {{E::Command{"as is"}}, "as is", "as is"},
      {{E::UnknownContext{"ghost"}}, "unknown context: ghost", "unbekannter Context: ghost"},
  };
  // Adding an alternative to the variant makes this fail until a row is added. Only the counts are
  // compared, so every row has to use a different variant.
  ASSERT_EQ(cases.size(), std::variant_size_v<CoreError::Variant>);
  for (const auto& c : cases) {
    EXPECT_EQ(to_text(c.error, EN), c.en);
    EXPECT_EQ(to_text(c.error, DE), c.de);
  }
}

// Only a 404 says that the kind does not exist and gives Discovery. With 403, 500 or no status at
// all the question stays unanswered, which gives DiscoveryUnreachable.
TEST(CoreError, KindRequestFailuresMapByStatus) {
  struct Case {
    std::string group, version, kind;
    // Empty when the request ended without an HTTP status.
    std::optional<unsigned> status;
    bool discovery;  // else DiscoveryUnreachable
    // Expected result of gvk_label. An empty group leaves out the group and its slash: "Pod (v1)"
    // as against "Deployment (apps/v1)".
    std::string label;
  };
  const std::vector<Case> cases = {
      {"apps", "v1", "Deployment", 404, true, "Deployment (apps/v1)"},
      {"", "v1", "Pod", 404, true, "Pod (v1)"},
      {"apps", "v1", "Deployment", 403, false, "Deployment (apps/v1)"},
      {"", "v1", "Pod", 500, false, "Pod (v1)"},
      {"networking.k8s.io", "v1", "Ingress", std::nullopt, false, "Ingress (networking.k8s.io/v1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(gvk_label(c.group, c.version, c.kind), c.label);
    const auto e = kind_request_error(c.group, c.version, c.kind, c.status, "the answer");
    // The variant is asserted before the text, and a failed ASSERT ends the whole test, so later
    // rows are then not run.
    if (c.discovery) {
      ASSERT_TRUE(e.is<CoreError::Discovery>());
      EXPECT_EQ(to_text(e, EN), "Resource kind " + c.label + " not found: the answer");
    } else {
      ASSERT_TRUE(e.is<CoreError::DiscoveryUnreachable>());
      EXPECT_EQ(to_text(e, EN), "Could not look up " + c.label + ": the answer");
    }
  }
}

TEST(CoreError, ConnectFailureWithLoopbackHintIsOneLanguage) {
  const CoreError e{CoreError::Connect{"edge", "refused"}};
  {
    // The block ends this guard before the German one below is created.
    LanguageGuard guard(EN);
    const auto text = to_text_with_loopback_hint(e, "https://127.0.0.1:6443", "bastion");
    // Splits at the first newline: the error sentence comes before it, and everything from the
    // newline on must equal the catalogue text, which therefore brings its own leading line
    // breaks. If no newline were present, the second substr would throw and fail the test.
    EXPECT_EQ(text.substr(0, text.find('\n')), "Connection to context edge failed: refused");
    EXPECT_EQ(text.substr(text.find('\n')), orvu_transport::translate(EN, "conn.loopbackKubeconfig",
                                                                       {{"url", "https://127.0.0.1:6443"}, {"via", "bastion"}}));
  }
  LanguageGuard guard(DE);
  // Spells out the whole German result, so an error sentence and a hint in different languages
  // would show up. The hint is appended even for "u", which is no loopback address: deciding
  // whether it applies is left to the caller.
  EXPECT_EQ(to_text_with_loopback_hint(e, "u", "v"),
            "Verbindung zu Context edge fehlgeschlagen: refused\n\nDie Kubeconfig zeigt auf u; von v aus ist das dessen "
            "eigener Loopback. Bei k3s steht dort standardm\xC3\xA4\xC3\x9Fig genau das \xE2\x80\x94 trage die Adresse "
            "ein, unter der der API-Server von v aus erreichbar ist.");
}

}  // namespace
}  // namespace k8s_core
