/*
 * Checks messages put together from a main sentence and a hint: a provider's refusal, a failed SSH
 * forward and a kubeconfig that points at loopback. Expected texts are mostly spelled out in full,
 * so the wording and the line feeds between the parts are both pinned. Calls without a language
 * use the process-wide one, which a guard sets for the test.
 */
#include "orvu_transport/composite_messages.hpp"

#include <gtest/gtest.h>

#include "orvu_transport/language_guard.hpp"

namespace orvu_transport {
namespace {

using testing::LanguageGuard;
constexpr auto EN = Language::English;
constexpr auto DE = Language::German;

// Written out instead of looked up, so a changed catalog text fails here.
const std::string kAuthHintEn =
    "The login was refused. Three things cause this: no key stored, a wrong or expired key \xE2\x80\x94 or an "
    "address pointing at the provider's website instead of its API. Almost every OpenAI-compatible address ends "
    "in `/v1`.";

TEST(CompositeMessages, ProviderRefusalGetsTheAuthHintAfterOneLineFeed) {
  LanguageGuard guard(EN);
  // Only the two statuses that mean a refused login bring the hint. The second loop shows that
  // other client and server errors end after the provider's own message.
  for (unsigned status : {401u, 403u}) {
    EXPECT_EQ(provider_api_text("OpenAI", status, "invalid key"),
              "OpenAI answered with " + std::to_string(status) + ": invalid key\n" + kAuthHintEn);
  }
  for (unsigned status : {400u, 404u, 429u, 500u}) {
    EXPECT_EQ(provider_api_text("OpenAI", status, "nope"),
              "OpenAI answered with " + std::to_string(status) + ": nope");
  }
  // The explicit language wins over the English set by the guard. The hint is looked up here, so
  // this line checks the joining and not the German wording.
  EXPECT_EQ(provider_api_text(DE, "Anthropic", 401, "x"),
            "Anthropic antwortete mit 401: x\n" + translate(DE, "provider.authHint"));
}

TEST(CompositeMessages, ForwardFailureAppendsTheHintForItsTarget) {
  EXPECT_EQ(forward_failure_text(EN, "bastion", "127.0.0.1", 6443, "connect failed", ForwardTarget::Loopback),
            "bastion could not reach 127.0.0.1:6443 (connect failed).\n\n127.0.0.1 there means bastion itself, not "
            "this machine \xE2\x80\x94 so what is being looked for is a service on the loopback of bastion. Either "
            "nothing is listening on port 6443 there (a service bound only to another address does not count), or "
            "the SSH server refuses forwarding (AllowTcpForwarding).");
  EXPECT_EQ(forward_failure_text(DE, "bastion", "10.0.0.5", 443, "timeout", ForwardTarget::Other),
            "bastion konnte 10.0.0.5:443 nicht erreichen (timeout).\n\nEntweder ist 10.0.0.5 von bastion aus nicht "
            "erreichbar, oder der SSH-Server verbietet Weiterleitungen (AllowTcpForwarding).");
  LanguageGuard guard(EN);
  EXPECT_EQ(forward_failure_text("b", "api", 6443, "e", ForwardTarget::Other),
            "b could not reach api:6443 (e).\n\nEither api cannot be reached from b, or the SSH server refuses "
            "forwarding (AllowTcpForwarding).");
}

TEST(CompositeMessages, LoopbackKubeconfigHintFollowsTheFailureDirectly) {
  EXPECT_EQ(with_loopback_kubeconfig_hint(EN, "Connection failed", "https://127.0.0.1:6443", "k3s-host"),
            "Connection failed\n\nThe kubeconfig points at https://127.0.0.1:6443; seen from k3s-host that is its own "
            "loopback. On k3s this is exactly what it says by default \xE2\x80\x94 enter the address the API server "
            "is reachable at from k3s-host.");
  // Only the first 40 bytes are compared, which end exactly after "aus" and contain plain ASCII,
  // so no multi-byte character is cut.
  EXPECT_EQ(with_loopback_kubeconfig_hint(DE, "X", "u", "v").substr(0, 40), "X\n\nDie Kubeconfig zeigt auf u; von v aus");
}

}  // namespace
}  // namespace orvu_transport
