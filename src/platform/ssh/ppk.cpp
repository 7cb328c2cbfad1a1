#include "platform/ssh/ppk.hpp"

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <map>
#include <memory>
#include <optional>
#include <sstream>

#include "platform/crypto.hpp"
#include "platform/ssh/agent.hpp"  // the SSH wire helpers
#include "platform/ssh/key.hpp"

namespace platform::ssh {

namespace {

// A text that wipes itself: every secret this reader builds is one, whatever way it returns.
struct Secret : std::string {
  Secret() = default;
  Secret(std::string s) : std::string(std::move(s)) {}
  Secret(const Secret&) = default;
  Secret(Secret&&) = default;
  Secret& operator=(const Secret&) = default;
  Secret& operator=(Secret&&) = default;
  ~Secret() { wipe(*this); }
};

std::unexpected<Error> bad(std::string why) { return fail(kErrKeyUnreadable, {}, std::move(why)); }

std::optional<std::string> from_hex(std::string_view hex) {
  if (hex.size() % 2) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    auto digit = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int hi = digit(hex[i]), lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

// Reads length-prefixed fields of a key blob.
struct Fields {
  std::string_view rest;
  std::optional<std::string_view> next() { return take_string(rest); }
};

struct PpkFile {
  int version = 0;
  std::string algorithm, encryption, comment;
  std::map<std::string, std::string> headers;
  std::string public_blob;
  Secret private_blob;
};

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) s.pop_back();
  std::size_t b = 0;
  while (b < s.size() && (s[b] == ' ' || s[b] == '\t')) ++b;
  return s.substr(b);
}

Result<void> parse(const std::string& text, PpkFile& f) {
  std::istringstream in(text);
  std::string line;
  auto header = [&](std::string& name, std::string& value) -> bool {
    if (!std::getline(in, line)) return false;
    auto colon = line.find(':');
    if (colon == std::string::npos) return false;
    name = line.substr(0, colon);
    value = trim(line.substr(colon + 1));
    return true;
  };
  // The base64 lines of a "...-Lines: N" header.
  Secret line_secret;  // the getline buffer holds private lines too
  auto lines = [&](const std::string& count, std::string& out) -> bool {
    int n = 0;
    try {
      n = std::stoi(count);
    } catch (...) {
      return false;
    }
    if (n < 0 || n > 4096) return false;
    Secret b64;
    for (int i = 0; i < n; ++i) {
      if (!std::getline(in, line_secret)) return false;
      b64 += trim(line_secret);
    }
    auto decoded = crypto::base64_decode(b64);
    if (!decoded) return false;
    out = std::move(*decoded);
    return true;
  };
  std::string name, value;
  if (!header(name, value)) return bad("not a PuTTY key file");
  if (name == "PuTTY-User-Key-File-2") f.version = 2;
  else if (name == "PuTTY-User-Key-File-3") f.version = 3;
  else return bad("unsupported PuTTY key file version (" + name + ")");
  f.algorithm = value;
  while (header(name, value)) {
    if (name == "Public-Lines") {
      if (!lines(value, f.public_blob)) return bad("the public lines are damaged");
    } else if (name == "Private-Lines") {
      if (!lines(value, f.private_blob)) return bad("the private lines are damaged");
    } else {
      f.headers[name] = value;
    }
  }
  f.encryption = f.headers["Encryption"];
  f.comment = f.headers["Comment"];
  if (f.encryption != "none" && f.encryption != "aes256-cbc")
    return bad("unsupported encryption \"" + f.encryption + "\"");
  if (f.public_blob.empty() || f.private_blob.empty() || !f.headers.contains("Private-MAC"))
    return bad("the key file is incomplete");
  return {};
}

// Cipher key, IV and MAC key of the file for the passphrase.
struct Derived {
  Secret cipher_key, iv, mac_key;
};

Result<void> derive(const PpkFile& f, const std::string& passphrase, Derived& d) {
  bool encrypted = f.encryption != "none";
  if (f.version == 2) {
    if (encrypted) {
      Secret in0 = std::string("\0\0\0\0", 4) + passphrase, in1 = std::string("\0\0\0\1", 4) + passphrase;
      Secret a = crypto::digest("SHA1", in0), b = crypto::digest("SHA1", in1);
      d.cipher_key = Secret(a + b).substr(0, 32);
      d.iv.assign(16, '\0');
    }
    Secret mac_input = "putty-private-key-file-mac-key" + (encrypted ? passphrase : std::string());
    d.mac_key = crypto::digest("SHA1", mac_input);
    return {};
  }
  if (!encrypted) return {};  // v3 without encryption: an empty MAC key
  auto kdf = f.headers.find("Key-Derivation");
  argon2_type type;
  if (kdf == f.headers.end()) return bad("the key derivation is missing");
  if (kdf->second == "Argon2id") type = Argon2_id;
  else if (kdf->second == "Argon2i") type = Argon2_i;
  else if (kdf->second == "Argon2d") type = Argon2_d;
  else return bad("unsupported key derivation \"" + kdf->second + "\"");
  auto number = [&](const char* key) -> std::optional<std::uint32_t> {
    auto it = f.headers.find(key);
    if (it == f.headers.end()) return std::nullopt;
    try {
      auto v = std::stoul(it->second);
      if (v == 0 || v > 0xffffffffu) return std::nullopt;
      return static_cast<std::uint32_t>(v);
    } catch (...) {
      return std::nullopt;
    }
  };
  auto memory = number("Argon2-Memory"), passes = number("Argon2-Passes"), parallelism = number("Argon2-Parallelism");
  auto salt_it = f.headers.find("Argon2-Salt");
  auto salt = salt_it == f.headers.end() ? std::nullopt : from_hex(salt_it->second);
  if (!memory || !passes || !parallelism || !salt) return bad("the key derivation's parameters are damaged");
  // A file asking for more than 1 GiB of memory is not one PuTTY wrote for a person.
  if (*memory > (1u << 20) || *parallelism > 64 || *passes > 1000) return bad("the key derivation asks for too much");
  Secret out(std::string(80, '\0'));
  int rc = argon2_hash(*passes, *memory, *parallelism, passphrase.data(), passphrase.size(), salt->data(), salt->size(),
                       out.data(), out.size(), nullptr, 0, type, ARGON2_VERSION_13);
  if (rc != ARGON2_OK) return bad(std::string("key derivation failed: ") + argon2_error_message(rc));
  d.cipher_key = out.substr(0, 32);
  d.iv = out.substr(32, 16);
  d.mac_key = out.substr(48, 32);
  return {};
}

Result<void> decrypt(Secret& blob, const Derived& d) {
  if (blob.size() % 16) return bad("the private part is not a whole number of cipher blocks");
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  Secret out(std::string(blob.size() + 16, '\0'));
  int n = 0, m = 0;
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr,
                                      reinterpret_cast<const unsigned char*>(d.cipher_key.data()),
                                      reinterpret_cast<const unsigned char*>(d.iv.data())) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
            EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                              reinterpret_cast<const unsigned char*>(blob.data()), static_cast<int>(blob.size())) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n, &m) == 1;
  if (!ok) return bad("decryption failed");
  out.resize(static_cast<std::size_t>(n + m));
  blob = std::move(out);
  return {};
}

// OpenSSH's private key format, unencrypted, around the key's private fields.
std::string openssh_text(const std::string& public_blob, const std::string& private_fields, const std::string& comment) {
  Secret inner;
  std::string check = crypto::random_hex(4).substr(0, 4);
  inner += check;
  inner += check;
  inner += private_fields;
  put_string(inner, comment);
  for (char pad = 1; inner.size() % 8; ++pad) inner.push_back(pad);
  Secret body(std::string("openssh-key-v1\0", 15));
  put_string(body, "none");
  put_string(body, "none");
  put_string(body, "");
  put_u32(body, 1);
  put_string(body, public_blob);
  put_string(body, inner);
  Secret b64 = crypto::base64_encode(body);
  std::string text = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
  for (std::size_t i = 0; i < b64.size(); i += 70) text += b64.substr(i, 70) + "\n";
  text += "-----END OPENSSH PRIVATE KEY-----\n";
  return text;
}

// The private fields OpenSSH keeps for the key, from PuTTY's public and private blobs.
Result<Secret> private_fields(const std::string& algorithm, const std::string& public_blob,
                              const std::string& private_blob) {
  Fields pub{public_blob}, priv{private_blob};
  auto type = pub.next();
  if (!type || *type != algorithm) return bad("the public key does not match the file's algorithm");
  Secret out;
  put_string(out, *type);
  if (algorithm == "ssh-ed25519") {
    auto a = pub.next();
    auto seed = priv.next();
    if (!a || !seed || a->size() != 32 || seed->size() != 32) return bad("the ed25519 key is damaged");
    put_string(out, *a);
    Secret both = std::string(*seed) + std::string(*a);
    put_string(out, both);
  } else if (algorithm == "ssh-rsa") {
    auto e = pub.next(), n = pub.next();
    auto d = priv.next(), p = priv.next(), q = priv.next(), iqmp = priv.next();
    if (!e || !n || !d || !p || !q || !iqmp) return bad("the RSA key is damaged");
    for (auto f : {n, e, d, iqmp, p, q}) put_string(out, *f);
  } else if (algorithm.starts_with("ecdsa-sha2-")) {
    auto curve = pub.next(), point = pub.next();
    auto scalar = priv.next();
    if (!curve || !point || !scalar) return bad("the ECDSA key is damaged");
    put_string(out, *curve);
    put_string(out, *point);
    put_string(out, *scalar);
  } else {
    return bad("unsupported key type \"" + algorithm + "\"");
  }
  return out;
}

}  // namespace

bool is_ppk(const std::string& text) { return text.rfind("PuTTY-User-Key-File-", 0) == 0; }

Result<std::string> ppk_to_openssh(const std::string& text, const std::string& passphrase) {
  PpkFile f;
  auto* file = &f;
  if (auto r = parse(text, f); !r) return std::unexpected(r.error());
  Derived keys;
  if (auto r = derive(f, passphrase, keys); !r) return std::unexpected(r.error());
  if (file->encryption != "none")
    if (auto r = decrypt(file->private_blob, keys); !r) return std::unexpected(r.error());
  // The MAC covers the decrypted private part: it fails for a wrong passphrase as for a damaged file.
  Secret mac_data;
  put_string(mac_data, file->algorithm);
  put_string(mac_data, file->encryption);
  put_string(mac_data, file->comment);
  put_string(mac_data, file->public_blob);
  put_string(mac_data, file->private_blob);
  auto want = from_hex(file->headers["Private-MAC"]);
  auto mac = crypto::hmac(file->version == 2 ? "SHA1" : "SHA256", keys.mac_key, mac_data);
  if (!want || !crypto::constant_time_equal(mac, *want))
    return bad(file->encryption != "none" ? "wrong passphrase or damaged key file (the MAC does not match)"
                                          : "the key file is damaged (the MAC does not match)");
  auto fields = private_fields(file->algorithm, file->public_blob, file->private_blob);
  if (!fields) return std::unexpected(fields.error());
  return openssh_text(file->public_blob, *fields, file->comment);
}

}  // namespace platform::ssh
