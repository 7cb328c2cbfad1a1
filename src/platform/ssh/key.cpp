#include "platform/ssh/key.hpp"

#include <libssh/libssh.h>

#include <fstream>
#include <sstream>

#include <openssl/crypto.h>

#include "platform/crypto.hpp"
#include "platform/ssh/ppk.hpp"

namespace platform::ssh {

namespace {

std::string read_text(const std::filesystem::path& path, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot open the file";
    return {};
  }
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The cipher name of an openssh-key-v1 body ("none" when not encrypted); empty when the text is
// not one.
std::string openssh_cipher(const std::string& text) {
  static const std::string begin = "-----BEGIN OPENSSH PRIVATE KEY-----";
  static const std::string end = "-----END OPENSSH PRIVATE KEY-----";
  auto b = text.find(begin);
  auto e = text.find(end);
  if (b == std::string::npos || e == std::string::npos || e < b) return {};
  auto body = platform::crypto::base64_decode(std::string_view(text).substr(b + begin.size(), e - b - begin.size()));
  static const std::string magic("openssh-key-v1\0", 15);
  if (!body || body->size() < magic.size() + 4 || body->compare(0, magic.size(), magic) != 0) return {};
  const auto* p = reinterpret_cast<const unsigned char*>(body->data()) + magic.size();
  std::size_t len = (std::size_t(p[0]) << 24) | (std::size_t(p[1]) << 16) | (std::size_t(p[2]) << 8) | p[3];
  if (magic.size() + 4 + len > body->size()) return {};
  return body->substr(magic.size() + 4, len);
}

}  // namespace

Key::Key(void* key) : key_(key, [](void* k) { ssh_key_free(static_cast<ssh_key>(k)); }) {}

std::string Key::type_name() const {
  auto k = static_cast<ssh_key>(get());
  if (!k) return {};
  auto t = ssh_key_type(k);
  if (t == SSH_KEYTYPE_ECDSA_P256 || t == SSH_KEYTYPE_ECDSA_P384 || t == SSH_KEYTYPE_ECDSA_P521)
    return ssh_pki_key_ecdsa_name(k);
  const char* n = ssh_key_type_to_char(t);
  return n ? n : "";
}

bool Key::is_rsa() const { return get() && ssh_key_type(static_cast<ssh_key>(get())) == SSH_KEYTYPE_RSA; }

void wipe(std::string& secret) {
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

bool key_file_is_encrypted(const std::string& text) {
  auto cipher = openssh_cipher(text);
  if (!cipher.empty()) return cipher != "none";
  if (text.find("Proc-Type: 4,ENCRYPTED") != std::string::npos) return true;
  if (text.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string::npos) return true;
  if (text.rfind("PuTTY-User-Key-File-", 0) == 0) {
    auto pos = text.find("\nEncryption:");
    if (pos == std::string::npos) return false;
    auto eol = text.find('\n', pos + 1);
    auto value = text.substr(pos + 12, eol == std::string::npos ? std::string::npos : eol - pos - 12);
    while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) value.pop_back();
    return value != "none";
  }
  return false;
}

Result<Key> read_key_file(const std::filesystem::path& path, std::string passphrase) {
  struct Wipe {
    std::string& s;
    ~Wipe() { wipe(s); }
  } wiper{passphrase};
  std::string error;
  std::string text = read_text(path, error);
  if (!error.empty()) return fail(kErrKeyUnreadable, {{"path", path.string()}}, error);
  bool encrypted = key_file_is_encrypted(text);
  if (encrypted && passphrase.empty()) return fail(kErrKeyEncrypted, {{"path", path.string()}});
  if (is_ppk(text)) {
    // libssh reads no PuTTY file: it gets the key as an unencrypted OpenSSH text in memory.
    auto converted = ppk_to_openssh(text, encrypted ? passphrase : std::string());
    wipe(text);
    if (!converted) return fail(kErrKeyUnreadable, {{"path", path.string()}}, converted.error().detail);
    text = std::move(*converted);
    encrypted = false;
  }
  ssh_key key = nullptr;
  // Never libssh's interactive prompt: an unencrypted read gets an empty passphrase.
  int rc = ssh_pki_import_privkey_base64(text.c_str(), encrypted ? passphrase.c_str() : "", nullptr, nullptr, &key);
  wipe(text);
  if (rc != SSH_OK || !key) {
    if (key) ssh_key_free(key);
    return fail(kErrKeyUnreadable, {{"path", path.string()}},
                encrypted ? "wrong passphrase or damaged key file" : "not a private key libssh can read");
  }
  return Key(key);
}

}  // namespace platform::ssh
