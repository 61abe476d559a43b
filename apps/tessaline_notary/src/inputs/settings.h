// The settings read from the environment. The two secret root labels, from
// which the engines' keys are derived: an unset variable means the built-in
// development key, a set but empty one is refused, and their values never
// reach any output. The evidence store's location, and the signing key's.
#pragma once

#include <optional>
#include <string>

#include "attest/timestamps.h"
#include "orsellan/error.h"

namespace tessaline {

struct RootLabels {
  std::string notary;
  std::string tsa;
  bool notary_is_development_default = false;
  bool tsa_is_development_default = false;
};

inline constexpr const char* kNotaryLabelVariable = "TESSALINE_NOTARY_ROOT_LABEL";
inline constexpr const char* kTsaLabelVariable = "TESSALINE_TSA_ROOT_LABEL";

orsellan::Result<RootLabels> load_root_labels();

inline constexpr const char* kStoreVariable = "TESSALINE_NOTARY_STORE";

// Where the evidence store is: the --store option's value when given, else
// TESSALINE_NOTARY_STORE, else none (every run in memory). An empty value is
// refused either way.
orsellan::Result<std::optional<std::string>> store_location(const std::optional<std::string>& option);

inline constexpr const char* kSigningKeyVariable = "TESSALINE_NOTARY_SIGNING_KEY";

// Where the signing key that attests records is: the --signing-key option's
// value when given, else TESSALINE_NOTARY_SIGNING_KEY, else none (records
// carry no attestation). An empty value is refused either way.
orsellan::Result<std::optional<std::string>> signing_key_location(const std::optional<std::string>& option);

inline constexpr const char* kLogKeyVariable = "TESSALINE_LOG_KEY";

// Where the key that signs the log's checkpoints is: the --log-key option's
// value when given, else TESSALINE_LOG_KEY, else none. An empty value is
// refused either way.
orsellan::Result<std::optional<std::string>> log_key_location(const std::optional<std::string>& option);

inline constexpr const char* kNtpVariable = "TESSALINE_TSA_NTP";

// The NTP servers the time-stamp server checks its clock against: the --ntp
// option's value when given, else TESSALINE_TSA_NTP, else none. An empty
// value is refused either way.
orsellan::Result<std::optional<std::string>> ntp_servers_setting(const std::optional<std::string>& option);

inline constexpr const char* kTsaKeyVariable = "TESSALINE_TSA_KEY";
inline constexpr const char* kTsaCertVariable = "TESSALINE_TSA_CERT";
inline constexpr const char* kTsaPolicyVariable = "TESSALINE_TSA_POLICY";
inline constexpr const char* kTsaAccuracyVariable = "TESSALINE_TSA_ACCURACY_MS";

// Where the time-stamping key and its certificate chain are (the --tsa-key
// and --tsa-cert options, else the variables), and the policy and accuracy
// of standard tokens (TESSALINE_TSA_POLICY, a dotted object identifier;
// TESSALINE_TSA_ACCURACY_MS, 1 to 3600000). Both files or neither: one
// without the other is refused, naming what is missing; so are empty values.
struct AuthoritySettings {
  std::optional<std::string> key;   // a path
  std::optional<std::string> cert;  // a path
  attest::TsaSettings tokens;
};
orsellan::Result<AuthoritySettings> authority_settings(const std::optional<std::string>& key_option,
                                                       const std::optional<std::string>& cert_option);

}  // namespace tessaline
