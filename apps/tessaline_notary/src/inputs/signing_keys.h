// The key files of attestations: the signing key a run attests its records
// with, the public key verify checks them with, and new key pairs (keygen).
#pragma once

#include <string>

#include "attest/keys.h"
#include "orsellan/error.h"

namespace tessaline {

// Refused, as ssh refuses such a key: a file that anyone but its owner may
// read or write ("signing key '<path>' is readable by others"; POSIX only).
// Refused unread, for both keys: what is no regular file ("cannot read
// signing key '<path>': is a folder", "... is not a regular file") and a file
// over 64 KiB ("signing key '<path>' is larger than 64 KiB; key files are a
// few hundred bytes"). Other errors: "cannot read signing key '<path>':
// <reason>", and "signing key '<path>' " with what is wrong with its contents.
orsellan::Result<attest::SigningKey> load_signing_key(const std::string& path);

// "cannot read public key '<path>': <reason>", or "public key '<path>' " with
// what is wrong with its contents.
orsellan::Result<attest::VerifyingKey> load_public_key(const std::string& path);

// The public key's file beside a private key's.
std::string public_key_path(const std::string& private_key_path);

// Makes a new pair and writes the private key to `path` (owner-only on POSIX)
// and the public key to public_key_path(path), then returns its key id. Never
// replaces a file: when either path is taken nothing is written
// ("'<path>' already exists: keygen never replaces a key").
orsellan::Result<std::string> write_new_key_pair(const std::string& path);

}  // namespace tessaline
