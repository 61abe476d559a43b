#include "inputs/settings.h"

#include "platform/platform.h"

namespace tessaline {
namespace {

// Development keys, for trying the program out; anyone can reproduce seals
// made with them. Operators set both variables for real use.
constexpr const char* kNotaryDevelopmentLabel = "TESSALINE_NOTARY_DEV_ROOT_KEY";
constexpr const char* kTsaDevelopmentLabel = "TESSALINE_TSA_DEV_ROOT_KEY_V01";

orsellan::Result<std::string> read_label(const char* variable, const char* development,
                                         bool& is_default) {
  std::optional<std::string> value = environment_variable(variable);
  is_default = !value.has_value();
  if (!value) return std::string(development);
  if (value->empty()) return orsellan::fail(std::string(variable) + " is set but empty");
  return std::move(*value);
}

}  // namespace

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

}  // namespace tessaline
