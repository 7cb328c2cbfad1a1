/*
 * Pins the exact wording that SSH and transport errors show the user, in English and in German.
 * The main test walks a table of errors and renders each row with an explicit language, through
 * the language set by a guard, through display, and once more wrapped in a TransportError, so the
 * four routes must agree. The smaller tests cover a line number too large for 32 bits and the
 * transport errors whose text is the same in both languages.
 */
#include "orvu_transport/ssh_error.hpp"

#include <gtest/gtest.h>

#include "orvu_transport/language_guard.hpp"
#include "orvu_transport/transport_error.hpp"

namespace orvu_transport {
namespace {

using testing::LanguageGuard;
constexpr auto EN = Language::English;
constexpr auto DE = Language::German;

TEST(SshError, EveryVariantRendersItsKeyWithAllFields) {
  using E = SshError;
  struct Case {
    SshError error;
    std::string en;
    std::string de;
  };
  // Non-ASCII text is spelled as UTF-8 bytes. A hex escape swallows every hex digit after it, so
  // the literal before "ber" is split: joined, "\xBCbe" would be read as one escape. The byte \xFF
  // in the key path is not valid UTF-8 and has to come out as the replacement character, EF BF BD.
  const std::vector<Case> cases = {
      {{E::Connect{"connection refused"}},
       "Connection to the bastion failed: connection refused",
       "Verbindung zur Bastion fehlgeschlagen: connection refused"},
      {{E::HostKeyMismatch{"bastion.example", "/home/u/.ssh/known_hosts", 12}},
       "The host key of bastion.example differs from /home/u/.ssh/known_hosts (line 12). The connection was "
       "aborted \xE2\x80\x94 this may be an attack. If the change is legitimate, remove the old entry by hand.",
       "Der Hostkey von bastion.example weicht von /home/u/.ssh/known_hosts (Zeile 12) ab. Die Verbindung wurde "
       "abgebrochen \xE2\x80\x94 das kann ein Angriff sein. Stimmt der Wechsel, muss der alte Eintrag von Hand "
       "entfernt werden."},
      {{E::HostKeyUnknown{"b1", "SHA256:abc"}},
       "Unknown host key for b1: SHA256:abc",
       "Unbekannter Hostkey f\xC3\xBCr b1: SHA256:abc"},
      {{E::AuthFailed{"b1", "publickey, agent"}},
       "Authentication at b1 rejected (tried: publickey, agent)",
       "Authentifizierung an b1 abgelehnt (versucht: publickey, agent)"},
      {{E::Jump{"inner", "outer", "timeout"}},
       "Jump to inner via outer failed: timeout",
       "Sprung zu inner \xC3\xBC" "ber outer fehlgeschlagen: timeout"},
      {{E::NoAgent{"no socket"}},
       "no ssh-agent reachable (is SSH_AUTH_SOCK set?): no socket",
       "kein ssh-agent erreichbar (SSH_AUTH_SOCK gesetzt?): no socket"},
      {{E::KeyUnreadable{"/k/id_\xFF", "denied"}},
       "Key /k/id_\xEF\xBF\xBD cannot be read: denied",
       "Schl\xC3\xBCssel /k/id_\xEF\xBF\xBD nicht lesbar: denied"},
      {{E::PassphraseRequired{"/k/id_ed25519"}},
       "The key /k/id_ed25519 is encrypted and needs a passphrase.",
       "Der Schl\xC3\xBCssel /k/id_ed25519 ist verschl\xC3\xBCsselt und braucht eine Passphrase."},
  };
  // A variant added without a row here stops the test. Only the counts are compared, so keep one
  // row per variant.
  ASSERT_EQ(cases.size(), std::variant_size_v<SshError::Variant>);
  for (const auto& c : cases) {
    EXPECT_EQ(to_text(c.error, EN), c.en);
    EXPECT_EQ(to_text(c.error, DE), c.de);
    {
      // The to_text and display calls below take no language argument; the guard supplies it for
      // this block alone.
      LanguageGuard guard(EN);
      EXPECT_EQ(to_text(c.error), c.en);
      // The text already in the sink has to survive, which shows that display appends and does not
      // overwrite.
      std::string sink = "> ";
      display(c.error, sink);
      EXPECT_EQ(sink, "> " + c.en);
    }
    EXPECT_EQ(to_text(TransportError(c.error), DE), c.de);
  }
}

TEST(SshError, HostKeyMismatchShowsTheLineAsDecimalDigits) {
  SshError e{SshError::HostKeyMismatch{"h", "/kh", 4294967296ull}};
  EXPECT_NE(to_text(e, EN).find("(line 4294967296)"), std::string::npos);
  SshError twelve{SshError::HostKeyMismatch{"h", "/kh", 12}};
  EXPECT_NE(to_text(twelve, DE).find("(Zeile 12)"), std::string::npos);
}

TEST(TransportError, Socks5StartFailureIsGermanInEitherLanguage) {
  const auto e = TransportError::socks5_start_failed("Address already in use (os error 98)");
  const std::string expected = "SOCKS5-Proxy konnte nicht starten: Address already in use (os error 98)";
  // English is set on purpose: the German prefix must still appear, since this text does not
  // follow the language.
  LanguageGuard guard(EN);
  EXPECT_EQ(to_text(e), expected);
  EXPECT_EQ(to_text(e, DE), expected);
  // A start failure wraps no SshError, so there is none to hand out.
  EXPECT_EQ(e.ssh(), nullptr);
}

TEST(TransportError, OwnTextIsShownAsItStands) {
  // Unlike the start failure above, this text gets no prefix.
  const auto e = TransportError::text("no host key awaiting confirmation");
  EXPECT_EQ(to_text(e, EN), "no host key awaiting confirmation");
  EXPECT_EQ(to_text(e, DE), "no host key awaiting confirmation");
}

}  // namespace
}  // namespace orvu_transport
