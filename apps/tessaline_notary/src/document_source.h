// Documents and records that come from files or standard input.
#pragma once

#include <string>

#include "orsellan/digest.h"
#include "orsellan/error.h"

namespace tessaline {

// SHA-256 of a file's bytes ("-": standard input), hashed as it streams, so
// memory stays small whatever the size; from 256 MiB on, a progress line is
// drawn unless `quiet` (see progress.h). Fails with "cannot read '<path>': ...".
orsellan::Result<orsellan::HexDigest> file_digest(const std::string& path, bool quiet = false);

// A stored record's bytes. Records are a few hundred bytes: one larger than
// 1 MiB is refused as soon as that much was read ("record '<path>' is larger
// than 1 MiB; records are a few hundred bytes"), so a wrong file given as the
// record costs neither memory nor time.
orsellan::Result<std::string> read_record_file(const std::string& path);

}  // namespace tessaline
