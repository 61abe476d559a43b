/*
 * Settles each setting before the engines or files it concerns are used. The root labels fall back
 * to built-in development values, the locations follow one rule of option before variable, and the
 * time-stamping settings add checks of their own on top of that rule. Everywhere an unset variable
 * is a normal case and an empty one an error, so a variable left blank by mistake does not pass
 * for one that was never set.
 */
#include "inputs/settings.h"

#include "platform/platform.h"

namespace tessaline {
namespace {

// Development keys, for trying the program out; anyone can reproduce seals
// made with them. Operators set both variables for real use.
constexpr const char* kNotaryDevelopmentLabel = "TESSALINE_NOTARY_DEV_ROOT_KEY";
constexpr const char* kTsaDevelopmentLabel = "TESSALINE_TSA_DEV_ROOT_KEY_V01";

// is_default is set from whether the variable exists, before its value is looked at. It is what
// later lets a caller know that a development key is in use.
orsellan::Result<std::string> read_label(const char* variable, const char* development,
                                         bool& is_default) {
  std::optional<std::string> value = environment_variable(variable);
  is_default = !value.has_value();
  if (!value) return std::string(development);
  if (value->empty()) return orsellan::fail(std::string(variable) + " is set but empty");
  return std::move(*value);
}

}  // namespace

// Stops at the first label refused, so the caller gets either both labels with their flags or an
// error.
orsellan::Result<RootLabels> load_root_labels() {
  RootLabels labels;
  auto notary = read_label(kNotaryLabelVariable, kNotaryDevelopmentLabel,
                           labels.notary_is_development_default);
  if (!notary) return std::unexpected(notary.error());
  auto tsa = read_label(kTsaLabelVariable, kTsaDevelopmentLabel, labels.tsa_is_development_default);
  if (!tsa) return std::unexpected(tsa.error());
  labels.notary = std::move(*notary);
  labels.tsa = std::move(*tsa);
  return labels;
}

namespace {

// An option's value when given, else the variable's, else none.
orsellan::Result<std::optional<std::string>> location(const std::optional<std::string>& option,
                                                      std::string_view option_name, const char* variable) {
  // A given option settles the matter: the variable is not read, so an empty variable does no harm
  // then. The option's name and the variable's name serve only to word the errors.
  if (option) {
    if (option->empty()) return orsellan::fail(std::string(option_name) + " is empty");
    return option;
  }
  std::optional<std::string> value = environment_variable(variable);
  if (value && value->empty()) return orsellan::fail(std::string(variable) + " is set but empty");
  return value;
}

}  // namespace

orsellan::Result<std::optional<std::string>> store_location(const std::optional<std::string>& option) {
  return location(option, "--store", kStoreVariable);
}

orsellan::Result<std::optional<std::string>> signing_key_location(const std::optional<std::string>& option) {
  return location(option, "--signing-key", kSigningKeyVariable);
}

orsellan::Result<std::optional<std::string>> log_key_location(const std::optional<std::string>& option) {
  return location(option, "--log-key", kLogKeyVariable);
}

orsellan::Result<std::optional<std::string>> ntp_servers_setting(const std::optional<std::string>& option) {
  return location(option, "--ntp", kNtpVariable);
}

// The paths may come from options or variables, the policy and accuracy from variables only. When
// those are unset, the defaults of TsaSettings stand. Policy and accuracy are checked even when no
// key is given, so a bad value is refused either way.
orsellan::Result<AuthoritySettings> authority_settings(const std::optional<std::string>& key_option,
                                                       const std::optional<std::string>& cert_option) {
  AuthoritySettings settings;
  auto key = location(key_option, "--tsa-key", kTsaKeyVariable);
  if (!key) return std::unexpected(key.error());
  auto cert = location(cert_option, "--tsa-cert", kTsaCertVariable);
  if (!cert) return std::unexpected(cert.error());
  // True when exactly one of the two is present. Both absent is accepted and leaves key and cert
  // empty, which callers must test before loading the authority.
  if (key->has_value() != cert->has_value()) {
    return orsellan::fail(key->has_value()
                              ? "a time-stamping key needs its certificate: give --tsa-cert or TESSALINE_TSA_CERT"
                              : "a time-stamping certificate needs its key: give --tsa-key or TESSALINE_TSA_KEY");
  }
  settings.key = std::move(*key);
  settings.cert = std::move(*cert);

  if (std::optional<std::string> policy = environment_variable(kTsaPolicyVariable)) {
    if (policy->empty()) return orsellan::fail(std::string(kTsaPolicyVariable) + " is set but empty");
    // Only the form is checked here, so a policy that is not a dotted identifier is refused before
    // it reaches a token.
    if (!attest::is_dotted_oid(*policy)) {
      return orsellan::fail(std::string(kTsaPolicyVariable) + " is not an object identifier such as 1.3.6.1.4.1.0.1");
    }
    settings.tokens.policy = std::move(*policy);
  }
  if (std::optional<std::string> accuracy = environment_variable(kTsaAccuracyVariable)) {
    if (accuracy->empty()) return orsellan::fail(std::string(kTsaAccuracyVariable) + " is set but empty");
    std::uint32_t ms = 0;
    // At most seven digits, the length of the largest value allowed, so ms stays below ten million
    // and cannot overflow 32 bits. The limit counts leading zeros too: "0001500" is read as 1500,
    // "00001500" is refused.
    bool digits = !accuracy->empty() && accuracy->size() <= 7;
    for (char c : *accuracy) {
      // Once one character is not a digit the flag stays false and ms stops changing, so signs,
      // spaces and decimal points are all refused below.
      digits = digits && c >= '0' && c <= '9';
      if (digits) ms = ms * 10 + static_cast<std::uint32_t>(c - '0');
    }
    // Up to an hour: a token whose time is vaguer than that dates little.
    if (!digits || ms == 0 || ms > 3600000) {
      return orsellan::fail(std::string(kTsaAccuracyVariable) + " is not a number of milliseconds from 1 to 3600000");
    }
    // The token states whole seconds and the remaining milliseconds apart: 1500 becomes 1 second
    // and 500 milliseconds, and 3600000 becomes 3600 and 0.
    settings.tokens.accuracy_seconds = ms / 1000;
    settings.tokens.accuracy_millis = ms % 1000;
  }
  return settings;
}

}  // namespace tessaline
