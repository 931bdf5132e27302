// The agent's Ed25519 identity, kept as its seed in "signing.key".
#pragma once

#include "base/crypto.h"
#include "base/error.h"

#include <filesystem>
#include <string>

namespace corvane {

// When `path` exists: reads it as UTF-8, trims Unicode white space, decodes
// strict padded standard Base64 and requires 32 bytes. Errors (fatal):
// "read signing.key" over the read error; "decode signing.key" over the
// decoder's error; "signing.key is not a 32-byte seed"; "signing.key is
// owned by uid {}, not by this agent's uid {}" (a key planted by someone
// else, which would let them sign as this agent).
// A key file that is not a regular file (a symbolic link included) or is
// larger than 4 KiB fails to read. Otherwise creates it: 32 bytes from getentropy, written as 44 Base64
// characters with no line end through "signing.key.tmp" (mode 0600 from its
// creation, synced, renamed into place); errors are the system's text and
// leave no signing.key. The file is never rewritten once it exists.
// Every transient copy of the seed (file text, decoded bytes) is wiped.
Result<SigningKey> load_or_create_signing_key(const std::filesystem::path& path);

// Padded standard Base64 of the 32-byte public key: 44 characters.
std::string public_key_b64(const SigningKey& key);

}  // namespace corvane
