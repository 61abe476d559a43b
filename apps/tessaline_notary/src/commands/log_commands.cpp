/*
 * Prints signed checkpoints of a store's log and proofs against it. Both runners need a store
 * first and then resolve the log key through a shared helper; the key is required for a checkpoint
 * and optional for a proof. A proof starts from an older checkpoint when since is given, otherwise
 * from a record file whose first byte decides how it is read.
 */
#include "commands/log_commands.h"

#include "actions/log_actions.h"
#include "inputs/document_source.h"
#include "inputs/log_keys.h"
#include "inputs/settings.h"
#include "platform/output.h"
#include "platform/small_file.h"

namespace tessaline {
namespace {

// On success the pointer inside is not null, which is why callers may dereference the result
// twice.
orsellan::Result<store::Store*> needed_store(RunContext& context, std::string_view command) {
  if (!context.store) {
    return orsellan::fail(std::string(command) +
                          " works on a store's log: give --store (or TESSALINE_NOTARY_STORE)");
  }
  return context.store;
}

// The log key from the option or the setting; none when neither names one.
orsellan::Result<std::optional<attest::NoteSigner>> log_key(const std::optional<std::string>& option) {
  // There are three outcomes: an error, an empty optional when no key is named, and a loaded key.
  // Callers must test the result first and then the optional inside it.
  const auto location = log_key_location(option);
  if (!location) return std::unexpected(location.error());
  if (!*location) return std::nullopt;
  auto key = load_log_key(**location);
  if (!key) return std::unexpected(key.error());
  return std::optional<attest::NoteSigner>(std::move(*key));
}

orsellan::Result<std::string> read_checkpoint_file(const std::string& path) {
  auto file = read_small_file(path, std::size_t{1} << 20);
  if (!file) return orsellan::fail("cannot read checkpoint '" + path + "': " + file.error());
  if (file->too_large) return orsellan::fail("checkpoint '" + path + "' is larger than 1 MiB");
  return std::move(file->bytes);
}

}  // namespace

orsellan::Result<int> run_checkpoint(const std::optional<std::string>& log_key_option, RunContext& context) {
  const auto store = needed_store(context, "checkpoint");
  if (!store) return std::unexpected(store.error());
  auto key = log_key(log_key_option);
  if (!key) return std::unexpected(key.error());
  if (!*key) return orsellan::fail("checkpoint signs with the log key: give --log-key (or TESSALINE_LOG_KEY)");
  const auto checkpoint = make_checkpoint(**store, **key);
  if (!checkpoint) return std::unexpected(checkpoint.error());
  print(checkpoint->note);
  return 0;
}

ProveRequest read_prove_request(const cmdline::Parsed& p) {
  const auto optional_text = [&](std::string_view name) {
    return p.has(name) ? std::optional<std::string>(p.text(name)) : std::nullopt;
  };
  return ProveRequest{optional_text("record"), optional_text("since"), optional_text("log-key")};
}

orsellan::Result<int> run_prove(const ProveRequest& request, RunContext& context) {
  const auto store = needed_store(context, "prove");
  if (!store) return std::unexpected(store.error());
  auto key = log_key(request.log_key);
  if (!key) return std::unexpected(key.error());
  // Points into `key`, which lives until the function returns; null stands for no log key.
  const attest::NoteSigner* signer = *key ? &**key : nullptr;
  // This path returns by itself, so the record path is read only when since is absent.
  if (request.since) {
    const auto old = read_checkpoint_file(*request.since);
    if (!old) return std::unexpected(old.error());
    std::optional<attest::NoteVerifier> verifier;
    // The verifier is built from the signer's own key, so the older checkpoint is checked against
    // the same log key that signs the new one. Without a key, prove_since gets null for both.
    if (signer) {
      auto own = attest::NoteVerifier::from_text(signer->verifier_key());
      if (!own) return orsellan::fail(own.error());
      verifier.emplace(std::move(*own));
    }
    const auto proof = prove_since(**store, *old, verifier ? &*verifier : nullptr, signer);
    if (!proof) return std::unexpected(proof.error());
    print(*proof);
    return 0;
  }
  const auto text = read_record_file(*request.record);
  if (!text) return std::unexpected(text.error());
  // The failure is only a starting value; each branch below assigns a real result or returns.
  orsellan::Result<store::LoggedRecord> logged = orsellan::fail("");
  // 0x30 is the tag that opens a DER SEQUENCE, so such a file is taken as a standard token and
  // anything else goes to the record parser. The empty test must come first because it guards the
  // index; an empty file goes to the parser too.
  if (!text->empty() && (*text)[0] == '\x30') {
    logged = logged_standard_token(*text);
  } else {
    const auto read = parse_record(*text, *request.record);
    if (!read) return std::unexpected(read.error());
    logged = logged_record(read->record);
  }
  if (!logged) return std::unexpected(logged.error());
  const auto proof = prove_record(**store, *logged, signer);
  if (!proof) return std::unexpected(proof.error());
  print(*proof);
  return 0;
}

}  // namespace tessaline
