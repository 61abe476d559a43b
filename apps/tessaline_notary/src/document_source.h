// Documents and records that come from files or standard input.
#pragma once

#include <string>

#include "orsellan/digest.h"
#include "orsellan/error.h"

namespace tessaline {

// SHA-256 of a file's bytes ("-": standard input), hashed as it streams, so
// memory stays small whatever the size. Fails with "cannot read '<path>': ...".
orsellan::Result<orsellan::HexDigest> file_digest(const std::string& path);

// A whole (small) file's bytes, for stored records.
orsellan::Result<std::string> read_whole_file(const std::string& path);

}  // namespace tessaline
