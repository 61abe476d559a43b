// The leaf layout store/log_leaf.h documents: the one place it is written.
#include "store/log_leaf.h"

#include <cstdint>

namespace store {
namespace {

// Turns a logged record into its leaf's bytes: std::visit picks the overload for the record's
// type, which chains one writer call per field and takes the finished string. The layout carries
// no field names, so the order of the calls is the format. Reordering them, or renaming a kind,
// changes the bytes, and check_log() would then find rows that disagree with the hashes already
// stored.
class LeafWriter {
 public:
  explicit LeafWriter(std::string_view kind) {
    out_ += kind;
    out_ += '\n';
  }
  // Shifts rather than copies memory, so the bytes are the same on any host: 258 gives six zero
  // bytes, then 01 02.
  LeafWriter& number(std::uint64_t value) {
    for (int shift = 56; shift >= 0; shift -= 8) out_ += static_cast<char>(value >> shift & 0xFF);
    return *this;
  }
  // The length in front keeps neighbouring fields apart: "ab", "c" and "a", "bc" give different
  // bytes. An empty text still writes four zero bytes.
  LeafWriter& text(std::string_view value) {
    const auto length = static_cast<std::uint32_t>(value.size());
    for (int shift = 24; shift >= 0; shift -= 8) out_ += static_cast<char>(length >> shift & 0xFF);
    out_ += value;
    return *this;
  }
  // Moves the buffer out, so it comes last in a chain.
  std::string done() { return std::move(out_); }

 private:
  std::string out_;
};

// Each name must equal the one Leaves passes to LeafWriter for the same type.
struct Kinds {
  std::string_view operator()(const TokenRow&) const { return "token"; }
  std::string_view operator()(const StandardTokenRow&) const { return "standard-token"; }
  std::string_view operator()(const SealRow&) const { return "seal"; }
  std::string_view operator()(const ProposalRow&) const { return "proposal"; }
  std::string_view operator()(const LoggedApproval&) const { return "approval"; }
  std::string_view operator()(const LoggedExecution&) const { return "execution"; }
  std::string_view operator()(const LedgerRow&) const { return "ledger"; }
};

struct Leaves {
  std::string operator()(const TokenRow& t) const {
    return LeafWriter("token").number(t.serial).number(t.epoch).text(t.payload_hash).text(t.authority)
        .text(t.signature).done();
  }
  std::string operator()(const StandardTokenRow& t) const {
    return LeafWriter("standard-token").number(t.serial).number(t.gen_time_ms).text(t.der).done();
  }
  std::string operator()(const SealRow& s) const {
    return LeafWriter("seal").text(s.seal_id).text(s.document_hash).text(s.signature_hex).text(s.signer_identity)
        .number(s.signed_at).done();
  }
  // Leaves out p.executed, so the leaf stays the same once the proposal is executed.
  std::string operator()(const ProposalRow& p) const {
    return LeafWriter("proposal").text(p.id).text(p.title).text(p.destination).number(p.amount)
        .number(p.required_approvals).number(p.total_signers).done();
  }
  std::string operator()(const LoggedApproval& a) const {
    return LeafWriter("approval").text(a.proposal_id).text(a.approval.officer).text(a.approval.approval_digest)
        .number(a.approval.approved_at).done();
  }
  // For the id "P1" this is "execution", a newline, 00 00 00 02, then "P1": 16 bytes.
  std::string operator()(const LoggedExecution& e) const {
    return LeafWriter("execution").text(e.proposal_id).done();
  }
  std::string operator()(const LedgerRow& l) const {
    return LeafWriter("ledger").number(l.sequence).text(l.event).text(l.account).number(l.amount)
        .number(l.timestamp).text(l.previous_hash).text(l.hash).done();
  }
};

}  // namespace

std::string leaf_bytes(const LoggedRecord& record) { return std::visit(Leaves{}, record); }

// The view is of a string literal, so it stays valid after the record is gone.
std::string_view kind_name(const LoggedRecord& record) { return std::visit(Kinds{}, record); }

}  // namespace store
