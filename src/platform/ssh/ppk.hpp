#pragma once
// PuTTY private key files (PPK versions 2 and 3), which libssh does not read.
//
// The file is checked (its MAC) and decrypted here, and the key is handed to libssh as an
// unencrypted OpenSSH private key in memory, the one form libssh reads for every key type.
#include <string>

#include "platform/error.hpp"

namespace platform::ssh {

// True when `text` is a PuTTY key file.
bool is_ppk(const std::string& text);

// The key of a PuTTY key file as an OpenSSH private key text ("-----BEGIN OPENSSH PRIVATE
// KEY-----"), or the reason it cannot be read (the error's detail; key kErrKeyUnreadable). A wrong
// passphrase and a damaged file both fail the MAC: the reader cannot tell them apart.
Result<std::string> ppk_to_openssh(const std::string& text, const std::string& passphrase);

}  // namespace platform::ssh
