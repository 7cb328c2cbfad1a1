#pragma once
// Verification of minisign signatures (Ed25519): a public key given as the
// base64 text of a whole minisign public key file, and a detached signature
// given as the base64 text of a whole .minisig file. Both the signature over
// the data (plain or BLAKE2b-512 prehashed) and the signature over the
// trusted comment must hold; the key ids must match.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace platform::minisign {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// Failures are English sentences, shown as they are.
std::expected<PublicKey, std::string> parse_public_key(std::string_view base64_file);

// Verifies `data` against the signature. `base64_sig_file` is the base64 text
// of the .minisig file (as release manifests carry it).
std::expected<void, std::string> verify(const PublicKey& key, std::string_view data, std::string_view base64_sig_file);
// The same over the bytes of a file, read whole.
std::expected<void, std::string> verify_file(const PublicKey& key, const std::filesystem::path& file,
                                             std::string_view base64_sig_file);

}  // namespace platform::minisign
