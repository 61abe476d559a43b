#include "document_source.h"

#include "platform.h"

namespace tessaline {
namespace {

orsellan::Error cannot_read(const std::string& path, const std::string& reason) {
  return orsellan::Error{"cannot read '" + path + "': " + reason};
}

}  // namespace

orsellan::Result<orsellan::HexDigest> file_digest(const std::string& path) {
  orsellan::Sha256 hash;
  if (auto error = read_blocks(path, [&](std::string_view block) { hash.update(block); })) {
    return std::unexpected(cannot_read(path, *error));
  }
  return orsellan::hex_lower(hash.finish());
}

orsellan::Result<std::string> read_whole_file(const std::string& path) {
  std::string bytes;
  if (auto error = read_blocks(path, [&](std::string_view block) { bytes.append(block); })) {
    return std::unexpected(cannot_read(path, *error));
  }
  return bytes;
}

}  // namespace tessaline
