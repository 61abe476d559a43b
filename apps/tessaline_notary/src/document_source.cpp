#include "document_source.h"

#include "platform.h"
#include "progress.h"

namespace tessaline {
namespace {

orsellan::Error cannot_read(const std::string& path, const std::string& reason) {
  return orsellan::Error{"cannot read '" + path + "': " + reason};
}

}  // namespace

orsellan::Result<orsellan::HexDigest> file_digest(const std::string& path, bool quiet) {
  constexpr std::uint64_t kLargeFile = std::uint64_t{256} << 20;
  orsellan::Sha256 hash;
  Progress progress("Sealing", Progress::Unit::Bytes, regular_file_size(path), kLargeFile, progress_wanted(quiet));
  if (auto error = read_blocks(path, [&](std::string_view block) {
        hash.update(block);
        progress.advance(block.size());
        return true;
      })) {
    return std::unexpected(cannot_read(path, *error));
  }
  return orsellan::hex_lower(hash.finish());
}

orsellan::Result<std::string> read_record_file(const std::string& path) {
  constexpr std::size_t kLargestRecord = std::size_t{1} << 20;
  std::string bytes;
  if (auto error = read_blocks(path, [&](std::string_view block) {
        bytes.append(block.substr(0, kLargestRecord + 1 - bytes.size()));
        return bytes.size() <= kLargestRecord;
      })) {
    return std::unexpected(cannot_read(path, *error));
  }
  if (bytes.size() > kLargestRecord) {
    return orsellan::fail("record '" + path + "' is larger than 1 MiB; records are a few hundred bytes");
  }
  return bytes;
}

}  // namespace tessaline
