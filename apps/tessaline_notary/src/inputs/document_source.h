// Documents and records that come from files or standard input.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "orsellan/digest.h"
#include "orsellan/error.h"

namespace tessaline {

// SHA-256 of a file's bytes ("-": standard input), hashed as it streams, so
// memory stays small whatever the size; from 256 MiB on, a progress line is
// drawn unless `quiet` (see progress.h). Fails with "cannot read '<path>': ...".
orsellan::Result<orsellan::HexDigest> file_digest(const std::string& path, bool quiet = false);

// A document given as text, or as the bytes of a file ("-": standard input)
// when `file` is set.
struct DocumentInput {
  std::string text;
  std::optional<std::string> file;

  // SHA-256 of the document; a file is hashed as it streams, with a progress
  // line when it is large unless `quiet`. Fails with "cannot read '<path>':
  // <reason>".
  orsellan::Result<orsellan::HexDigest> digest(bool quiet = false) const;
  bool operator==(const DocumentInput&) const = default;
};

// A stored record's text, as UTF-8, from a regular file or standard input
// ("-"): what is no regular file is refused unread ("cannot read '<path>': is
// a folder", "... is not a regular file"). Records are a few hundred bytes: one
// larger than 1 MiB is refused as soon as that much was read ("record
// '<path>' is larger than 1 MiB; records are a few hundred bytes"), so a
// wrong file given as the record costs neither memory nor time. A record
// saved with a byte-order mark, in UTF-8 or in UTF-16 (as Windows
// PowerShell 5.1's ">" writes it), is read as the same text.
orsellan::Result<std::string> read_record_file(const std::string& path);

// The text of a record's bytes (see read_record_file); `source` names it in
// errors.
orsellan::Result<std::string> record_text(std::string bytes, std::string_view source);

}  // namespace tessaline
