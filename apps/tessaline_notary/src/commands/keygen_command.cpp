#include "commands/keygen_command.h"

#include "inputs/signing_keys.h"
#include "platform/output.h"
#include "records/reports.h"

namespace tessaline {

orsellan::Result<int> run_keygen(const std::string& path) {
  const auto key_id = write_new_key_pair(path);
  if (!key_id) return std::unexpected(key_id.error());
  print(keygen_report(path, public_key_path(path), *key_id));
  return 0;
}

}  // namespace tessaline
