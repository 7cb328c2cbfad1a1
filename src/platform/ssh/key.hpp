#pragma once
// Private keys for public-key authentication (RAII over libssh's ssh_key).
#include <filesystem>
#include <memory>
#include <string>

#include "platform/error.hpp"

namespace platform::ssh {

// Error keys of read_key_file().
inline constexpr const char* kErrKeyEncrypted = "ssh.keyEncrypted";    // needs a passphrase; param path
inline constexpr const char* kErrKeyUnreadable = "ssh.keyUnreadable";  // param path; detail: the reader's text

class Key {
 public:
  Key() = default;
  explicit Key(void* key);  // takes ownership of an ssh_key
  void* get() const { return key_.get(); }
  // The SSH type name of the key ("ssh-ed25519", "ecdsa-sha2-nistp256", "ssh-rsa").
  std::string type_name() const;
  bool is_rsa() const;
  explicit operator bool() const { return key_ != nullptr; }

 private:
  std::shared_ptr<void> key_;
};

// Reads a private key file. Without a passphrase, an encrypted file answers kErrKeyEncrypted
// (detected from the file itself); a wrong passphrase or a damaged file kErrKeyUnreadable.
// The passphrase is wiped after use.
Result<Key> read_key_file(const std::filesystem::path& path, std::string passphrase = {});

// True when the key file's text says it is encrypted.
bool key_file_is_encrypted(const std::string& text);

// Overwrites a secret in memory in a way the compiler does not drop.
void wipe(std::string& secret);

}  // namespace platform::ssh
