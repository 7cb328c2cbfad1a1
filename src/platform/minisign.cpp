/*
 * Parses base64-wrapped minisign keys and signatures and checks update data against them with
 * OpenSSL. Both verify functions first get a parsed signature with a matching key id from
 * signature_for(), then determine the signed message: the raw data, or its BLAKE2b-512 hash if the
 * signature's algorithm tag says so. check() then requires two Ed25519 signatures to hold, one
 * over that message and one over the first signature plus the trusted comment. Failures travel
 * back as text in std::expected.
 */
#include "platform/minisign.hpp"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <vector>

#include <openssl/evp.h>

#include "platform/crypto.hpp"

namespace platform::minisign {

namespace {

constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";

// The views point into `text`, which must outlive them. Blank lines are kept so that positions
// stay meaningful, but a final newline adds no extra entry: `a\r\nb\n` gives `a` and `b`.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

bool ed25519_verify(const std::array<std::uint8_t, 32>& key, std::string_view sig, std::string_view msg) {
  // An Ed25519 signature is exactly 64 bytes; other lengths are refused before OpenSSL is
  // involved.
  if (sig.size() != 64) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), &EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // The digest argument stays null because Ed25519 does its own hashing; OpenSSL rejects an
  // explicit digest here.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // The one-shot call needs the whole message in memory. It can return 0 or a negative value on
  // failure, so only 1 counts as valid.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                          reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
}

// Returns the 64 raw hash bytes, not hex, since those bytes are the message that was signed.
std::optional<std::string> blake2b512(std::string_view data) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_blake2b512(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 || EVP_DigestFinal_ex(ctx.get(), out, &len) != 1)
    return std::nullopt;
  return std::string(reinterpret_cast<const char*>(out), len);
}

}  // namespace

std::expected<PublicKey, std::string> parse_public_key(std::string_view base64_file) {
  auto file = crypto::base64_decode(base64_file);
  if (!file) return std::unexpected("the updater public key is not base64 text");
  auto lines = lines_of(*file);
  // The key file's first line is a free comment; the key is the next line.
  std::optional<std::string> raw;
  // The first line that is neither blank nor an untrusted comment is taken as the key. The loop
  // stops there even if decoding fails, so later lines are not tried.
  for (auto line : lines) {
    if (line.empty() || line.starts_with(kUntrustedPrefix)) continue;
    raw = crypto::base64_decode(line);
    break;
  }
  // 42 bytes are a 2-byte tag, an 8-byte key id and a 32-byte key, which makes the fixed offsets
  // of the copies below valid.
  if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0)
    return std::unexpected("the updater public key is not a minisign Ed25519 public key");
  PublicKey k;
  std::memcpy(k.key_id.data(), raw->data() + 2, 8);
  std::memcpy(k.key.data(), raw->data() + 10, 32);
  return k;
}

namespace {

struct Signature {
  bool prehashed = false;
  std::array<std::uint8_t, 8> key_id{};
  std::string sig;             // 64 bytes over the data (or its hash)
  std::string trusted_comment;  // without its prefix
  std::string global_sig;      // 64 bytes over sig + trusted comment
};

std::expected<Signature, std::string> parse_signature(std::string_view base64_sig_file) {
  const std::string bad = "the update signature is not a minisign signature";
  auto file = crypto::base64_decode(base64_sig_file);
  if (!file) return std::unexpected(bad);
  auto lines = lines_of(*file);
  // Lines are taken by position: untrusted comment, signature, trusted comment, global signature.
  // A blank line between them shifts the positions and fails; lines after the fourth are ignored.
  if (lines.size() < 4 || !lines[0].starts_with(kUntrustedPrefix) || !lines[2].starts_with(kTrustedPrefix))
    return std::unexpected(bad);
  auto raw = crypto::base64_decode(lines[1]);
  auto global = crypto::base64_decode(lines[3]);
  // 74 bytes are a 2-byte tag, an 8-byte key id and a 64-byte signature.
  if (!raw || raw->size() != 74 || !global || global->size() != 64) return std::unexpected(bad);
  Signature s;
  std::string_view alg(raw->data(), 2);
  // The tags differ only in case: `ED` marks a signature over the hash, `Ed` one over the data
  // itself.
  if (alg == "ED")
    s.prehashed = true;
  else if (alg != "Ed")
    return std::unexpected("the update signature uses an unknown algorithm");
  std::memcpy(s.key_id.data(), raw->data() + 2, 8);
  s.sig = raw->substr(10, 64);
  // Copied because the line is a view into the decoded file, which is destroyed on return.
  s.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  s.global_sig = std::move(*global);
  return s;
}

}  // namespace

namespace {

// Checks both signatures once the signed message (the data, or its BLAKE2b-512
// hash in the prehashed form) is known.
std::expected<void, std::string> check(const PublicKey& key, const Signature& sig, std::string_view message) {
  if (!ed25519_verify(key.key, sig.sig, message)) return std::unexpected("the signature of the update package is not valid");
  // The signed bytes are the 64 raw signature bytes followed directly by the comment without its
  // prefix, which ties the comment to this signature. A 10-character comment gives a 74-byte
  // message.
  if (!ed25519_verify(key.key, sig.global_sig, sig.sig + sig.trusted_comment))
    return std::unexpected("the trusted comment of the update signature is not valid");
  return {};
}

std::expected<Signature, std::string> signature_for(const PublicKey& key, std::string_view base64_sig_file) {
  auto sig = parse_signature(base64_sig_file);
  if (!sig) return sig;
  // A matching id only selects the key and proves nothing by itself; checking it first gives a
  // clearer message than a failed signature and avoids reading the package.
  if (sig->key_id != key.key_id)
    return std::unexpected("the update package was signed with another key than the updater's public key");
  return sig;
}

}  // namespace

std::expected<void, std::string> verify(const PublicKey& key, std::string_view data, std::string_view base64_sig_file) {
  auto sig = signature_for(key, base64_sig_file);
  if (!sig) return std::unexpected(std::move(sig).error());
  if (!sig->prehashed) return check(key, *sig, data);
  auto h = blake2b512(data);
  if (!h) return std::unexpected("the update package could not be hashed");
  return check(key, *sig, *h);
}

std::expected<void, std::string> verify_file(const PublicKey& key, const std::filesystem::path& file,
                                             std::string_view base64_sig_file) {
  auto sig = signature_for(key, base64_sig_file);
  if (!sig) return std::unexpected(std::move(sig).error());
  const std::string unreadable = "the downloaded update package could not be read back";
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected(unreadable);
  if (!sig->prehashed) {
    // The legacy form signs the whole file; it has to be in memory.
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::unexpected(unreadable);
    return check(key, *sig, data);
  }
  // The prehashed form: the file is hashed piece by piece.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_blake2b512(), nullptr) != 1)
    return std::unexpected("the update package could not be hashed");
  // A 64 KiB buffer keeps memory use constant whatever the package size.
  std::vector<char> buf(1 << 16);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    // The last read usually comes up short and sets the fail state, yet its bytes still count: a
    // 100000-byte file arrives as 65536 and then 34464. A read of zero bytes is skipped.
    auto n = in.gcount();
    if (n > 0 && EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(n)) != 1)
      return std::unexpected("the update package could not be hashed");
  }
  // Tests bad() alone, because reaching the end of the file normally sets the fail bit as well.
  if (in.bad()) return std::unexpected(unreadable);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), out, &len) != 1) return std::unexpected("the update package could not be hashed");
  return check(key, *sig, std::string_view(reinterpret_cast<const char*>(out), len));
}

}  // namespace platform::minisign
