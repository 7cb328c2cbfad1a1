#pragma once
// Logging a hop's session in: with the private key file its settings name, or, when they name
// none, with the keys of the user's SSH agent. Nothing else (no password, no keyboard-interactive,
// no default key files). Passphrases of key files live in the credential store, one entry per
// key file, never in the configuration.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "orvu_transport/ssh_error.hpp"
#include "orvu_transport/ssh_hop.hpp"
#include "platform/creds/store.hpp"
#include "platform/runtime.hpp"
#include "platform/ssh/session.hpp"

namespace orvu_transport {

// Where passphrases are stored (account: the key file's path as display text).
inline constexpr std::string_view kPassphraseService = "dev.zelto.orvu.k8s.ssh";
// Older services, only read, in this order, when the current one has no passphrase.
inline constexpr std::string_view kOlderPassphraseServices[] = {"dev.zelto.orvu.ssh", "io.tarvelin.norvex.ssh"};

// The `tried` texts of a refused login.
inline constexpr std::string_view kTriedAgentEmpty = "ssh-agent (keine Schluessel geladen)";
inline constexpr std::string_view kTriedAgent = "ssh-agent";
inline constexpr std::string_view kTriedKeyPrefix = "Schluessel ";
// The error of storing a passphrase when the store cannot hold an entry for the path.
inline constexpr std::string_view kKeyringUnavailable = "Schluesselbund nicht verfuegbar";

// The agent's answer did not come within the login's time limit (the NoAgent error's text).
inline constexpr std::string_view kAgentSilent = "the agent did not answer within the login's time limit";

inline constexpr const char* kSshLogTarget = "orvu_transport::ssh";

// The credential store entry of a key file under the current service; none when the store
// cannot hold one for this path.
std::optional<platform::creds::Entry> ssh_credential_entry(const std::filesystem::path& path);

// The stored passphrase of a key file: the current service first, then the older ones. A store
// that cannot be asked counts as no passphrase. Blocks (D-Bus): asynchronous code calls it
// through run_blocking.
std::optional<platform::creds::Secret> stored_passphrase(const std::filesystem::path& path);

// Logs the session in as the hop's user (the session was made for that user). Errors:
// AuthFailed, NoAgent, KeyUnreadable, PassphraseRequired, or Connect when a request cannot be
// sent. The agent is the one SSH_AUTH_SOCK names; one connection per call.
platform::runtime::Task<std::expected<void, SshError>> authenticate(platform::ssh::Session& session,
                                                                    const SshTarget& hop);

// True exactly when the key file reads as encrypted without a passphrase; never fails.
bool ssh_key_needs_passphrase(const std::filesystem::path& path);

// Stores the passphrase of a key file under the current service. Nothing is checked against the
// file. The error is the text of KeyUnreadable for the path, in the current language.
std::expected<void, std::string> store_ssh_passphrase(const std::filesystem::path& path,
                                                      std::string_view passphrase);

}  // namespace orvu_transport
