#include "cli/cli.h"

#include <algorithm>
#include <iterator>
#include <memory>
#include <optional>
#include <span>

#include "cli/command_table.h"
#include "inputs/authority.h"
#include "inputs/settings.h"
#include "inputs/signing_keys.h"
#include "platform/output.h"
#include "platform/platform.h"
#include "platform/printable.h"

namespace tessaline {
namespace {

int report_error(const orsellan::Error& error) {
  // A message may quote a record, a store or a list, whose texts must not
  // redraw the terminal. It may also quote a path given where credentials
  // were meant, or a log key's text given where its file was meant.
  write_stderr("Error: " + printable(without_log_keys(store::without_quoted_credentials(error.message))) + "\n");
  return 1;
}

// The store the command works on, or none (every run in memory).
orsellan::Result<std::unique_ptr<store::Store>> open_store(const cmdline::Parsed& parsed, const CommandRow& command) {
  const auto location = store_location(parsed.has("store") ? std::optional(parsed.text("store")) : std::nullopt);
  if (!location) return std::unexpected(location.error());
  if (!*location || command.store == StoreUse::None) return nullptr;
  // SQLite reads this name as a database in memory, which would keep nothing.
  if (**location == ":memory:") return orsellan::fail("store ':memory:': a store is a file; give its path");
  if (store::certificate_unchecked(**location)) {
    write_stderr("warning: the server of store '" + store::printable_location(**location) +
                 "' is not on this machine and its certificate is not checked (sslmode=verify-full checks it)\n");
  }
  store::OpenOptions options;
  options.create = command.store == StoreUse::Keeps;
  auto opened = store::open(**location, options);
  if (!opened) return orsellan::fail(opened.error().message);
  return std::move(*opened);
}

// The key that attests the records the command makes, or none.
orsellan::Result<std::optional<attest::SigningKey>> open_signing_key(const cmdline::Parsed& parsed,
                                                                     const CommandRow& command) {
  const auto location =
      signing_key_location(parsed.has("signing-key") ? std::optional(parsed.text("signing-key")) : std::nullopt);
  if (!location) return std::unexpected(location.error());
  if (!*location || !command.makes_records) return std::nullopt;
  auto key = load_signing_key(**location);
  if (!key) return std::unexpected(key.error());
  return std::optional<attest::SigningKey>(std::move(*key));
}

// The time-stamping authority the command makes standard tokens as, or none.
orsellan::Result<std::optional<Authority>> open_authority(const cmdline::Parsed& parsed, const CommandRow& command,
                                                          const orsellan::Clock& clock) {
  const AuthorityUse use = command.authority ? command.authority(parsed) : AuthorityUse::None;
  if (use == AuthorityUse::None) return std::nullopt;
  const auto option = [&](std::string_view name) {
    return parsed.has(name) ? std::optional(parsed.text(name)) : std::nullopt;
  };
  const auto settings = authority_settings(option("tsa-key"), option("tsa-cert"));
  if (!settings) return std::unexpected(settings.error());
  if (!settings->key) {
    if (use == AuthorityUse::WhenGiven) return std::nullopt;
    return orsellan::fail(
        "standard tokens need the authority's key and certificate: give --tsa-key and --tsa-cert "
        "(or TESSALINE_TSA_KEY and TESSALINE_TSA_CERT)");
  }
  auto authority = load_authority(*settings, static_cast<std::int64_t>(clock.now()));
  if (!authority) return std::unexpected(authority.error());
  return std::optional<Authority>(std::move(*authority));
}

// The files given for the store, the signing key and the authority, as far
// as the settings name them; those that cannot be read are reported when
// they are opened.
std::vector<std::string> files_in_use(const cmdline::Parsed& parsed) {
  const auto option = [&](std::string_view name) {
    return parsed.has(name) ? std::optional(parsed.text(name)) : std::nullopt;
  };
  std::vector<std::string> files;
  if (const auto store = store_location(option("store")); store && *store && !store::is_server_location(**store)) {
    for (const char* beside : {"", "-wal", "-shm", "-journal"}) files.push_back(**store + beside);
  }
  if (const auto key = signing_key_location(option("signing-key")); key && *key) files.push_back(**key);
  if (const auto authority = authority_settings(option("tsa-key"), option("tsa-cert"))) {
    for (const auto& file : {authority->key, authority->cert}) {
      if (file) files.push_back(*file);
    }
  }
  return files;
}

// A store never keeps a record of a built-in placeholder text: with one, a
// command that has such a text needs its document given. What to give, or
// nothing. A store setting that is refused is reported when the store opens.
std::optional<std::string> missing_document(const cmdline::Parsed& parsed, const CommandRow& command) {
  // A request answered (timestamp --query) needs no document.
  if (command.placeholder_option == nullptr || parsed.has(command.placeholder_option) || parsed.has("file") ||
      parsed.has("query")) {
    return std::nullopt;
  }
  const auto location = store_location(parsed.has("store") ? std::optional(parsed.text("store")) : std::nullopt);
  if (!location || !*location) return std::nullopt;
  std::string option = command.placeholder_option, value;
  std::ranges::transform(option, std::back_inserter(value), [](char c) { return static_cast<char>(c - 'a' + 'A'); });
  return "with a store, a record is kept only of a document given: give --" + option + " <" + value +
         "> or --file <PATH>";
}

}  // namespace

int run_cli(const std::vector<std::string>& args, const orsellan::Clock& clock) {
  const std::string program =
      args.empty() || args[0].empty() ? kProgramName : cmdline::program_name_from_path(args[0]);
  const std::span<const std::string> rest =
      args.empty() ? std::span<const std::string>() : std::span<const std::string>(args).subspan(1);

  const cmdline::Outcome outcome = cmdline::parse(command_grammar(), program, rest);
  if (const auto* help = std::get_if<cmdline::Help>(&outcome)) {
    print(help->text);
    return 0;
  }
  if (const auto* usage = std::get_if<cmdline::UsageError>(&outcome)) {
    write_stderr(without_log_keys(store::without_server_locations(usage->text)));
    return 2;
  }
  const auto& parsed = std::get<cmdline::Parsed>(outcome);
  const CommandRow& command = chosen_command(parsed);
  if (const auto missing = missing_document(parsed, command)) {
    const cmdline::UsageError usage = cmdline::usage_error(command_grammar(), program, parsed, *missing);
    write_stderr(without_log_keys(store::without_server_locations(usage.text)));
    return 2;
  }

  const orsellan::Result<RootLabels> labels = load_root_labels();
  if (!labels) return report_error(labels.error());
  // Before the store, which a first use creates: a key that cannot be used
  // leaves nothing behind.
  const auto signing_key = open_signing_key(parsed, command);
  if (!signing_key) return report_error(signing_key.error());
  const auto authority = open_authority(parsed, command, clock);
  if (!authority) return report_error(authority.error());
  orsellan::Result<std::unique_ptr<store::Store>> store = open_store(parsed, command);
  if (!store) return report_error(store.error());
  orsellan::EvidenceSpine spine(labels->notary, labels->tsa, clock);
  RunContext context{*labels, clock, spine, store->get(), *signing_key ? &**signing_key : nullptr,
                     *authority ? &**authority : nullptr, files_in_use(parsed)};
  const orsellan::Result<int> status = command.run(parsed, context);
  if (!status) return report_error(status.error());
  return *status;
}

}  // namespace tessaline
