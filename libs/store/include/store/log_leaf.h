// The bytes each kind of record is logged as: one leaf of the store's Merkle
// tree per record, made from the record's row alone, so that anyone holding
// the record can rebuild its leaf and check a proof of it.
//
// A leaf is the kind's name in ASCII, a newline (0x0A), then the row's
// fields in the order listed below, each as
//   text:    its byte length as a 32-bit big-endian unsigned integer, then
//            its bytes (UTF-8 as kept; DER for a standard token);
//   number:  64-bit big-endian unsigned integer.
//
//   token           serial, epoch, payload_hash, authority, signature
//   standard-token  serial, gen_time_ms, der (the TimeStampToken)
//   seal            seal_id, document_hash, signature_hex, signer_identity, signed_at
//   proposal        id, title, destination, amount, required_approvals, total_signers
//   approval        proposal_id, officer, approval_digest, approved_at
//   execution       proposal_id (the proposal was executed)
//   ledger          sequence, event, account, amount, timestamp, previous_hash, hash
//
// A proposal's leaf is the proposal as proposed; its execution is a leaf of
// its own, appended when it happens.
#pragma once

#include <string>
#include <string_view>

#include "store/store.h"

namespace store {

// The leaf's bytes, as above.
std::string leaf_bytes(const LoggedRecord& record);

// The kind's name, as the leaf starts with it: "token", "seal", ...
std::string_view kind_name(const LoggedRecord& record);

}  // namespace store
