// The key files of attestations: the signing key a run attests its records
// with, the public key verify checks them with, and new key pairs (keygen).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "attest/keys.h"
#include "orsellan/error.h"

namespace tessaline {

// A key file's text, `what` naming it in errors ("signing key"): "cannot
// read <what> '<path>': <reason>", "<what> '<path>' is larger than 64 KiB;
// ...", and for a private key (`must_be_private`) one that anyone but its
// owner may read or write: "<what> '<path>' is readable by others".
orsellan::Result<std::string> read_key_file(const std::string& path, std::string_view what, bool must_be_private);

// Refused, as ssh refuses such a key: a private key in a file that anyone but
// its owner may read or write ("signing key '<path>' is readable by others";
// POSIX only); a file that holds no private key is told what it holds first.
// Refused unread, for both keys: what is no regular file ("cannot read
// signing key '<path>': is a folder", "... is not a regular file") and a file
// over 64 KiB ("signing key '<path>' is larger than 64 KiB; key files are a
// few hundred bytes"). Other errors: "cannot read signing key '<path>':
// <reason>", and "signing key '<path>' " with what is wrong with its contents.
orsellan::Result<attest::SigningKey> load_signing_key(const std::string& path);

// The keys of a public key file, one or more (a keyring: see
// attest::VerifyingKey::keyring_from_pem). "cannot read public key '<path>':
// <reason>", or "public key '<path>' " with what is wrong with its contents,
// naming the block after the first that is at fault: "public key '<path>'
// (block 2) is a private key, not a public key".
orsellan::Result<std::vector<attest::VerifyingKey>> load_public_keys(const std::string& path);

// The public key's file beside a private key's.
std::string public_key_path(const std::string& private_key_path);

// Certificates keygen can make for a new key, to use it as a time-stamping
// authority's: a request for a certification authority, and a self-signed
// certificate for trying the program out (valid for kTestCertificateDays).
// Subjects are written "C=DE, O=Example, CN=Example TSA".
struct TsaCertificates {
  std::optional<std::string> request_subject;
  std::optional<std::string> self_signed_subject;
  std::int64_t now_unix_seconds = 0;
};
inline constexpr int kTestCertificateDays = 90;

struct NewKey {
  std::string key_id;
  std::optional<std::string> request;      // the request's path, PATH.csr
  std::optional<std::string> certificate;  // the certificate's path, PATH.crt
};

// Makes a new pair and writes the private key to `path` (owner-only on POSIX)
// and the public key to public_key_path(path), and the certificates asked
// for beside them. Never replaces a file: when any path is taken nothing is
// written ("'<path>' already exists: keygen never replaces a key"); a subject
// that cannot be used is refused ("subject <reason>").
orsellan::Result<NewKey> write_new_key_pair(const std::string& path, const TsaCertificates& certificates = {});

}  // namespace tessaline
