// The time-stamping authority a run makes standard tokens as: its key and
// certificate chain read from the files the settings name, and the policy
// and accuracy its tokens state.
#pragma once

#include <cstdint>

#include "attest/timestamps.h"
#include "inputs/settings.h"
#include "orsellan/error.h"

namespace tessaline {

struct Authority {
  attest::TsaIdentity identity;
  attest::TsaSettings tokens;
};

// Loads the key and the chain, checked at `now_unix_seconds`. Refused, as
// ssh refuses such keys: a key file anyone but its owner may read or write
// ("time-stamping key '<path>' is readable by others"; POSIX only). Other
// errors: "cannot read time-stamping key '<path>': <reason>" (certificate
// alike), and "time-stamping key '<path>' " or "time-stamping certificate
// '<path>' " with what is wrong with it. The settings must name both files.
orsellan::Result<Authority> load_authority(const AuthoritySettings& settings, std::int64_t now_unix_seconds);

}  // namespace tessaline
