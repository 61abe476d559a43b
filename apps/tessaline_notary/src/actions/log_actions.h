// The store's log as the commands use it: signed checkpoints, inclusion and
// consistency proofs made from the store, and their checks, which need no
// store and no secret. The tree's hashing and the proofs' texts are tlog's;
// the leaves' layout is the store's (store/log_leaf.h); the signatures are
// attest's signed notes.
//
// A checkpoint is the C2SP tlog-checkpoint note (origin: the log key's
// name; the tree's size; its root in base64) signed as a C2SP signed note.
// An inclusion proof is a C2SP tlog-proof; a consistency proof is
// tlog::consistency_proof_text's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "attest/notes.h"
#include "orsellan/error.h"
#include "records/records.h"
#include "store/store.h"
#include "tlog/merkle.h"

namespace tessaline {

struct SignedCheckpoint {
  std::uint64_t size = 0;
  tlog::Hash root{};
  std::string note;  // the signed note, whole
};

// Signs the tree as it is now with the log key and keeps the checkpoint (in
// place of one of that size kept before). Refused when the tree no longer
// extends the newest kept checkpoint: a log never signs a history that
// contradicts what it signed before.
orsellan::Result<SignedCheckpoint> make_checkpoint(store::Store& store, const attest::NoteSigner& key);

// The record a seal or token record (JSON) is logged as; a bundle is logged
// as its parts, which are proved one by one.
orsellan::Result<store::LoggedRecord> logged_record(const Record& record);
// The record a standard token (a reply or a bare token, DER) is logged as.
orsellan::Result<store::LoggedRecord> logged_standard_token(std::string_view reply_or_token);

// The tlog-proof of a record kept in the store, against a checkpoint that
// covers it: a new one signed with `key` when given, else the newest kept.
// Errors: the store holds no such record ("... is not in the store"), or
// holds one that differs; no kept checkpoint covers its leaf.
orsellan::Result<std::string> prove_record(store::Store& store, const store::LoggedRecord& record,
                                           const attest::NoteSigner* key);

// The consistency proof from an older checkpoint (a signed note, checked
// with the verifier when one is given) to the newest kept checkpoint or, with
// `key`, a new one.
orsellan::Result<std::string> prove_since(store::Store& store, std::string_view old_checkpoint,
                                          const attest::NoteVerifier* verifier, const attest::NoteSigner* key);

// What a proof check found: the leaf and the checkpoint it is proved in.
struct ProvedRecord {
  std::uint64_t index = 0;
  std::uint64_t size = 0;
  std::string origin;
};
// Checks a tlog-proof of the record: its checkpoint signed by the verifier's
// key, its origin the key's name, and the record's leaf at its index in that
// tree. A proof that fails is a value: the reason, a sentence's end.
using ProofCheck = std::expected<ProvedRecord, std::string>;
ProofCheck check_record_proof(const store::LoggedRecord& record, std::string_view proof_text,
                              const attest::NoteVerifier& verifier);

// The tree the rows make, and, given an older checkpoint, whether today's
// tree extends it.
struct LogAudit {
  bool kept = true;  // false for an older store opened read-only, which holds no log yet
  store::LogCheck check;
  std::optional<std::uint64_t> old_size;   // the older checkpoint's, when one was given
  std::optional<std::string> since_fault;  // how today's tree departs from the old checkpoint's
};
orsellan::Result<LogAudit> audit_log(store::Store& store, const std::optional<std::string>& old_checkpoint,
                                     const attest::NoteVerifier* verifier);

// The stored subtree hashes of the transaction's log, as tlog reads them.
tlog::HashReader log_reader(store::Transaction& transaction);

// The text of a signed note before its signatures (without checking them).
std::optional<std::string> note_text(std::string_view signed_note);

}  // namespace tessaline
