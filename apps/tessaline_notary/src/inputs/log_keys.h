// The log's key files: the Ed25519 key that signs checkpoints, kept as the
// one line Go's golang.org/x/mod/sumdb/note reads as a signer key
// ("PRIVATE+KEY+<name>+<id>+<key>"), and its verifier key
// ("<name>+<id>+<key>"), which anyone checking a checkpoint or a proof holds.
#pragma once

#include <string>
#include <string_view>

#include "attest/notes.h"
#include "orsellan/error.h"

namespace tessaline {

// "cannot read log key '<path>': <reason>", "log key '<path>' is readable by
// others" (POSIX), or "log key '<path>' " and what is wrong with it. The
// key's text never appears in an error.
orsellan::Result<attest::NoteSigner> load_log_key(const std::string& path);

// A file holding a verifier key on its first line (the PATH.pub keygen
// writes): "cannot read log verifier key '<path>': ...", or what is wrong.
orsellan::Result<attest::NoteVerifier> load_log_verifier(const std::string& path);

// A new log key named `name` (the log's origin, such as
// "example.com/notary-log"): the signer key to `path`, owner-only, and the
// verifier key to PATH.pub. Never replaces a file. The verifier key.
orsellan::Result<std::string> write_new_log_key(const std::string& path, std::string_view name);

}  // namespace tessaline
