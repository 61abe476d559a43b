// Checkpoints and proofs of the store's log, and their checks.
#include "actions/log_actions.h"

#include <algorithm>
#include <charconv>
#include <variant>

#include "actions/store_results.h"
#include "actions/store_rows.h"
#include "attest/kept_time_stamps.h"
#include "store/log_leaf.h"
#include "tlog/text_formats.h"

namespace tessaline {
namespace {

// Turns the store's error into the program's and keeps its message, so that callers can hand it on
// with std::unexpected. The caller owns the transaction; the helpers below only borrow it, so it
// has to outlive any reader that log_reader makes from it.
orsellan::Result<std::unique_ptr<store::Transaction>> begin(store::Store& store, store::Store::Mode mode) {
  auto transaction = store.begin(mode);
  if (!transaction) return orsellan::fail(transaction.error().message);
  return std::move(*transaction);
}

// A kept checkpoint's size and root, read from its note (whose signature
// the store vouches for: it kept only what this program signed).
orsellan::Result<tlog::Checkpoint> kept_checkpoint(const store::KeptCheckpoint& kept) {
  // A note without a blank line gives no text, and an error string then stands where a parse error
  // would, so that the one test below handles both failures.
  const auto text = note_text(kept.note);
  auto checkpoint = text ? tlog::parse_checkpoint(*text) : std::unexpected(std::string("it is not a signed note"));
  // The size is known twice, from the store's row and from the note's own text, and the two must
  // agree. checkpoint.error() is read only when parsing failed; once the note has parsed, a
  // differing size is the only cause left.
  if (!checkpoint || checkpoint->size != kept.size) {
    return orsellan::fail("the store's checkpoint of size " + std::to_string(kept.size) +
                          " is damaged: " + (checkpoint ? "it states another size" : checkpoint.error()));
  }
  return std::move(*checkpoint);
}

// The tree now, signed, in the transaction given (a Write one, to keep it).
// The tree is rebuilt from the rows first (O(n)), so that what is signed is
// what the records make, not whatever the stored hashes say.
orsellan::Result<SignedCheckpoint> sign_now(store::Transaction& transaction, const attest::NoteSigner& key) {
  // Two outcomes are kept apart: the check could not be run, which is an error of the store, or it
  // ran and names the first fault it reports in check->broken. Neither lets a signature be made.
  const auto check = from_store(transaction.check_log());
  if (!check) return std::unexpected(check.error());
  if (check->broken) {
    return orsellan::fail("the log is broken at leaf " + std::to_string(check->broken->leaf) + " (" +
                          check->broken->what + "), so it is not signed: run audit-verify");
  }
  // Both pointers borrow from check, which lives to the end of the function.
  const std::uint64_t* size = &check->size;
  const tlog::Hash* root = &check->root;
  // A log never signs a tree that does not extend what it signed before.
  const auto newest = from_store(transaction.newest_checkpoint());
  if (!newest) return std::unexpected(newest.error());
  if (*newest) {
    const auto before = kept_checkpoint(**newest);
    if (!before) return std::unexpected(before.error());
    // A root at the old size is asked for only when the tree has that many leaves. With 8 leaves
    // signed before and 5 now, an empty error takes its place, so that a shortened log and a
    // changed root both end in the refusal below.
    const auto old_root = before->size <= *size ? tlog::root(before->size, log_reader(transaction))
                                                : std::expected<tlog::Hash, std::string>(std::unexpected(""));
    if (!old_root || *old_root != before->root) {
      return orsellan::fail("the log no longer extends its checkpoint of " + std::to_string(before->size) +
                            " leaves, so it is not signed again: run audit-verify");
    }
  }
  // The key's name becomes the checkpoint's origin, which old_checkpoint_of and check_record_proof
  // later compare with the verifier's name.
  auto note = key.sign(tlog::checkpoint_text(key.name(), *size, *root));
  if (!note) return orsellan::fail("cannot sign the checkpoint: " + note.error().message);
  // Kept whatever was kept at this size before: the same note again, or an
  // earlier key's, which proofs from now on should not carry.
  if (auto done = from_store(transaction.keep_checkpoint({*size, *note})); !done) return std::unexpected(done.error());
  // Nothing is committed here. The caller commits once the rest of its work has succeeded, so a
  // proof that cannot be made does not reach the commit of this new checkpoint.
  return SignedCheckpoint{*size, *root, std::move(*note)};
}

// A checkpoint of at least `least` leaves: a new one signed with `key`, or
// the newest kept. The tree's root at its size must be the one it states.
orsellan::Result<SignedCheckpoint> covering(store::Transaction& transaction, std::uint64_t least,
                                            const attest::NoteSigner* key) {
  // `least` is not looked at on this path: sign_now covers the whole present log, and both callers
  // have already found, in this same transaction, that the log holds that many leaves.
  if (key) return sign_now(transaction, *key);
  const auto kept = from_store(transaction.newest_checkpoint());
  if (!kept) return std::unexpected(kept.error());
  // Sizes count leaves while indexes start at 0: leaf 4 needs `least` 5, so a checkpoint of size
  // 4, which covers leaves 0 to 3, is refused and one of size 5 is taken.
  if (!*kept || (*kept)->size < least) {
    return orsellan::fail("no kept checkpoint covers " + std::to_string(least) + (least == 1 ? " leaf" : " leaves") +
                          " yet: make one with checkpoint (and the log key), or give --log-key here");
  }
  const auto checkpoint = kept_checkpoint(**kept);
  if (!checkpoint) return std::unexpected(checkpoint.error());
  // The root is worked out at the checkpoint's size, so leaves added since do not matter. It comes
  // from the stored subtree hashes through log_reader, without the rebuild from the rows that
  // sign_now asks for.
  const auto root = tlog::root(checkpoint->size, log_reader(transaction));
  if (!root) return orsellan::fail(root.error());
  if (*root != checkpoint->root) {
    return orsellan::fail("the store's tree no longer has the root its checkpoint of size " +
                          std::to_string(checkpoint->size) + " states: run audit-verify");
  }
  return SignedCheckpoint{checkpoint->size, checkpoint->root, (*kept)->note};
}

// The whole text as an unsigned 64-bit number, or none. from_chars stops at the first character
// that is no digit, so "12a" ends before the text does and is refused; a sign, a leading space, an
// empty text and 18446744073709551616, one too many for 64 bits, are refused too.
std::optional<std::uint64_t> decimal(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

}  // namespace

// The returned reader holds the transaction by reference and must not be used after it ends. Level
// 0 holds the leaf hashes, which is how prove_record reads a single leaf.
tlog::HashReader log_reader(store::Transaction& transaction) {
  return [&transaction](unsigned level, std::uint64_t index) -> std::expected<tlog::Hash, std::string> {
    auto hash = transaction.log_hash(level, index);
    if (!hash) return std::unexpected(hash.error().message);
    return *hash;
  };
}

// The last blank line is looked for, because the signatures follow it and an earlier one would
// belong to the text. Keeping blank + 1 characters keeps the newline that ends the text:
// "a\n\nsig" has its blank at 1 and gives "a\n".
std::optional<std::string> note_text(std::string_view signed_note) {
  const std::size_t blank = signed_note.rfind("\n\n");
  if (blank == std::string_view::npos) return std::nullopt;
  return std::string(signed_note.substr(0, blank + 1));
}

// A Write transaction is needed because sign_now also keeps the checkpoint. The result is handed
// out only after the commit, so a caller never receives a checkpoint whose keeping has failed.
orsellan::Result<SignedCheckpoint> make_checkpoint(store::Store& store, const attest::NoteSigner& key) {
  auto transaction = begin(store, store::Store::Mode::Write);
  if (!transaction) return std::unexpected(transaction.error());
  auto signed_now = sign_now(**transaction, key);
  if (!signed_now) return std::unexpected(signed_now.error());
  if (auto done = from_store((*transaction)->commit()); !done) return std::unexpected(done.error());
  return signed_now;
}

// The row made here has to match the logged one, since prove_record hashes its leaf bytes and
// compares them with the stored leaf hash.
orsellan::Result<store::LoggedRecord> logged_record(const Record& record) {
  if (const auto* seal = std::get_if<SealRecord>(&record)) return store::LoggedRecord(seal_row(seal->fields));
  if (const auto* token = std::get_if<TokenRecord>(&record)) return store::LoggedRecord(token_row(token->fields));
  return orsellan::fail("an evidence bundle is logged as its seal and its token, each a record of its own");
}

// The serial and the time are read out of the token itself, so the caller supplies nothing but the
// bytes. A full reply is first reduced to its token, and that token is what the row carries.
orsellan::Result<store::LoggedRecord> logged_standard_token(std::string_view reply_or_token) {
  auto token = attest::kept_token_of(reply_or_token);
  if (!token) return orsellan::fail("the record " + token.error());
  const auto kept = attest::read_kept_time_stamp(*token);
  if (!kept) return orsellan::fail("the record's token " + kept.error());
  // The serial arrives as decimal text because a standard token's serial may be wider than 64
  // bits, as one of 127 random bits usually is. The row has room for 64 bits, so a larger one is
  // refused rather than cut.
  const auto serial = decimal(kept->serial);
  if (!serial) return orsellan::fail("the token's serial " + kept->serial + " is not one a store keeps");
  return store::LoggedRecord(
      store::StandardTokenRow{*serial, static_cast<std::uint64_t>(kept->gen_time_unix_ms), std::move(*token)});
}

// Finds the leaf by the record's signature or serial, compares the whole record with what was
// logged there, picks a checkpoint that covers the leaf, and builds the path to that checkpoint's
// root. One transaction spans these steps, so they speak of the same log.
orsellan::Result<std::string> prove_record(store::Store& store, const store::LoggedRecord& record,
                                           const attest::NoteSigner* key) {
  // Only a new checkpoint has to be written; without a key the proof is made from what is already
  // kept, and reading is enough.
  auto transaction = begin(store, key ? store::Store::Mode::Write : store::Store::Mode::Read);
  if (!transaction) return std::unexpected(transaction.error());
  store::Transaction& t = **transaction;
  store::Result<std::optional<std::uint64_t>> leaf;
  std::string named;
  if (const auto* seal = std::get_if<store::SealRow>(&record)) {
    leaf = t.seal_leaf(seal->signature_hex);
    named = "seal " + seal->seal_id;
  } else if (const auto* token = std::get_if<store::TokenRow>(&record)) {
    leaf = t.token_leaf(token->serial);
    named = "token serial " + std::to_string(token->serial);
  } else if (const auto* standard = std::get_if<store::StandardTokenRow>(&record)) {
    // Both kinds of token are looked up by serial through the same call, so a match of the serial
    // alone does not settle which kind was logged. The leaf comparison below does.
    leaf = t.token_leaf(standard->serial);
    named = "token serial " + std::to_string(standard->serial);
  } else {
    return orsellan::fail("only seals and tokens are proved from their records");
  }
  // A failed lookup and an absent record are different answers: the outer result carries the
  // store's error, the inner optional says whether there is a leaf.
  if (!leaf) return orsellan::fail(leaf.error().message);
  if (!*leaf) return orsellan::fail("the " + named + " is not in the store's log");
  const auto stored = from_store(t.log_hash(0, **leaf));
  if (!stored) return std::unexpected(stored.error());
  // The lookup matched one field only. Hashing the record's leaf bytes also catches a difference
  // in another logged field, which would otherwise give a proof that fails when it is checked.
  if (*stored != tlog::leaf_hash(store::leaf_bytes(record))) {
    return orsellan::fail("the record differs from the " + named + " the store logged at leaf " +
                          std::to_string(**leaf));
  }
  const auto checkpoint = covering(t, **leaf + 1, key);
  if (!checkpoint) return std::unexpected(checkpoint.error());
  // The path is built for the checkpoint's size, not the log's present one, because the reader of
  // the proof has only the root that the checkpoint states.
  const auto proof = tlog::inclusion_proof(**leaf, checkpoint->size, log_reader(t));
  if (!proof) return orsellan::fail(proof.error());
  // With a key, this commit is what keeps the new checkpoint; if it fails, the proof that carries
  // that checkpoint is not given out.
  if (auto done = from_store(t.commit()); !done) return std::unexpected(done.error());
  return tlog::proof_text(**leaf, *proof, checkpoint->note);
}

namespace {

// An older checkpoint as given: its note opened with the verifier when one
// is given, else only read.
orsellan::Result<tlog::Checkpoint> old_checkpoint_of(std::string_view note, const attest::NoteVerifier* verifier) {
  std::optional<std::string> text;
  if (verifier) {
    auto opened = attest::open_note(note, *verifier);
    if (!opened) return orsellan::fail("the old checkpoint: " + opened.error());
    text = std::move(*opened);
  } else {
    text = note_text(note);
    if (!text) return orsellan::fail("the old checkpoint is not a signed note");
  }
  auto checkpoint = tlog::parse_checkpoint(*text);
  if (!checkpoint) return orsellan::fail("the old checkpoint: " + checkpoint.error());
  // A good signature shows who signed, not which log the text speaks of, so the origin must also
  // be the key's name. Without a verifier there is no name to compare, and the origin is not
  // looked at.
  if (verifier && checkpoint->origin != verifier->name()) {
    return orsellan::fail("the old checkpoint is of the log '" + checkpoint->origin + "', not '" +
                          verifier->name() + "'");
  }
  return std::move(*checkpoint);
}

// How the tree of `size` leaves departs from the old checkpoint, or nothing.
orsellan::Result<std::optional<std::string>> departure(store::Transaction& t, const tlog::Checkpoint& old,
                                                       std::uint64_t size) {
  // Tested first, since a tree has no root at a size it has not reached: an old checkpoint of 10
  // leaves against a tree of 7 ends here. Departures are returned as values; an error means only
  // that the root could not be worked out, and audit_log treats the two differently.
  if (old.size > size) {
    return std::optional<std::string>("the log has " + std::to_string(size) + " leaves, fewer than the " +
                                      std::to_string(old.size) + " of the old checkpoint: it was truncated");
  }
  const auto root = tlog::root(old.size, log_reader(t));
  if (!root) return orsellan::fail(root.error());
  if (*root != old.root) {
    return std::optional<std::string>("the log's first " + std::to_string(old.size) +
                                      " leaves no longer make the old checkpoint's root: history was rewritten");
  }
  return std::optional<std::string>();
}

}  // namespace

// Reads the old checkpoint before touching the store, then finds a checkpoint at least as large,
// makes sure the tree still gives the old root, and only then builds the consistency proof.
orsellan::Result<std::string> prove_since(store::Store& store, std::string_view old_note,
                                          const attest::NoteVerifier* verifier, const attest::NoteSigner* key) {
  const auto old = old_checkpoint_of(old_note, verifier);
  if (!old) return std::unexpected(old.error());
  if (old->size == 0) return orsellan::fail("the old checkpoint is of the empty tree, which every tree extends");
  auto transaction = begin(store, key ? store::Store::Mode::Write : store::Store::Mode::Read);
  if (!transaction) return std::unexpected(transaction.error());
  store::Transaction& t = **transaction;
  const auto size = from_store(t.log_size());
  if (!size) return std::unexpected(size.error());
  // Compared with the live log before covering is called, so that the real cause is named. An old
  // checkpoint of 12 leaves against a log of 9 would otherwise be answered with advice to make a
  // checkpoint that this log cannot give.
  if (old->size > *size) {
    return orsellan::fail("the old checkpoint states " + std::to_string(old->size) + " leaves, more than the log's " +
                          std::to_string(*size) + ": the log was cut short, or the checkpoint is another log's");
  }
  const auto checkpoint = covering(t, old->size, key);
  if (!checkpoint) return std::unexpected(checkpoint.error());
  // The checkpoint is at least as large as the old one by now, so a departure found here is a
  // changed root.
  const auto departed = departure(t, *old, checkpoint->size);
  if (!departed) return std::unexpected(departed.error());
  if (*departed) return orsellan::fail(**departed);
  const auto proof = tlog::consistency_proof(old->size, checkpoint->size, log_reader(t));
  if (!proof) return orsellan::fail(proof.error());
  if (auto done = from_store(t.commit()); !done) return std::unexpected(done.error());
  // Only the two sizes and the hashes go into this text. Unlike prove_record's, it does not carry
  // the signed checkpoint.
  return tlog::consistency_proof_text(old->size, checkpoint->size, *proof);
}

ProofCheck check_record_proof(const store::LoggedRecord& record, std::string_view text,
                              const attest::NoteVerifier& verifier) {
  auto proof = tlog::parse_proof(text);
  if (!proof) return std::unexpected("the proof: " + proof.error());
  // The size, root and origin used below come from the text that open_note returns after checking
  // the signature. The index and the path are outside the signature, and count only if they lead
  // from the record's leaf to the signed root.
  auto opened = attest::open_note(proof->signed_checkpoint, verifier);
  if (!opened) return std::unexpected("the proof's checkpoint: " + opened.error());
  const auto checkpoint = tlog::parse_checkpoint(*opened);
  if (!checkpoint) return std::unexpected("the proof's checkpoint: " + checkpoint.error());
  if (checkpoint->origin != verifier.name()) {
    return std::unexpected("the proof's checkpoint is of the log '" + checkpoint->origin + "', not '" +
                           verifier.name() + "'");
  }
  // Computed from the record in the caller's hands, so a proof made for another record does not
  // reach the root.
  const auto leaf = tlog::leaf_hash(store::leaf_bytes(record));
  if (auto included = tlog::verify_inclusion(proof->index, checkpoint->size, leaf, proof->proof, checkpoint->root);
      !included) {
    return std::unexpected("the record is not in the log at leaf " + std::to_string(proof->index) + ": " +
                           included.error());
  }
  return ProvedRecord{proof->index, checkpoint->size, checkpoint->origin};
}

// Faults found in the log are reported inside LogAudit, while an error means that the audit could
// not be carried out. The old checkpoint is read first, so an unreadable one is refused whatever
// the store holds.
orsellan::Result<LogAudit> audit_log(store::Store& store, const std::optional<std::string>& old_note,
                                     const attest::NoteVerifier* verifier) {
  std::optional<tlog::Checkpoint> old;
  if (old_note) {
    auto read = old_checkpoint_of(*old_note, verifier);
    if (!read) return std::unexpected(read.error());
    old = std::move(*read);
  }
  LogAudit audit;
  if (!store.keeps_log()) {
    if (old) return orsellan::fail("store '" + store.location() + "' holds no log yet to compare with the checkpoint");
    audit.kept = false;
    return audit;
  }
  auto transaction = begin(store, store::Store::Mode::Read);
  if (!transaction) return std::unexpected(transaction.error());
  store::Transaction& t = **transaction;
  auto check = from_store(t.check_log());
  if (!check) return std::unexpected(check.error());
  audit.check = std::move(*check);
  // The newest kept checkpoint must still be the tree's at its size: a
  // store rewritten consistently, rows and hashes, departs from it.
  if (!audit.check.broken) {
    const auto newest = from_store(t.newest_checkpoint());
    if (!newest) return std::unexpected(newest.error());
    if (*newest) {
      const auto kept = kept_checkpoint(**newest);
      std::optional<std::string> fault;
      if (!kept) {
        // A kept checkpoint that cannot be read is a finding about the log, so it becomes a fault
        // instead of ending the audit.
        fault = kept.error().message;
      } else if (kept->size > audit.check.size) {
        fault = "the log has fewer leaves than its kept checkpoint of " + std::to_string(kept->size);
      } else if (const auto root = tlog::root(kept->size, log_reader(t)); !root || *root != kept->root) {
        fault = "the tree no longer makes the root of its kept checkpoint of " + std::to_string(kept->size) +
                " leaves";
      }
      if (fault) {
        // The place reported is the newest checkpoint's size, but never past the log's end: a
        // checkpoint of 10 over a log of 7 leaves gives 7. The row's size is used because the note
        // may not have been readable.
        audit.check.broken = store::LogCheck::Broken{std::min((*newest)->size, audit.check.size), *fault};
      }
    }
  }
  if (old) {
    // The comparison runs even when the log was found broken above, so that one audit reports
    // both.
    audit.old_size = old->size;
    auto departed = departure(t, *old, audit.check.size);
    if (!departed) {
      // A tree whose hashes are damaged cannot give the old root; the check
      // above names where.
      if (!audit.check.broken) return std::unexpected(departed.error());
      audit.since_fault = departed.error().message;
    } else {
      audit.since_fault = std::move(*departed);
    }
  }
  return audit;
}

}  // namespace tessaline
