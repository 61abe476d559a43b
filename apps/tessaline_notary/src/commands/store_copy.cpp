#include "commands/store_copy.h"

#include <filesystem>
#include <optional>
#include <variant>

#include "actions/actions.h"
#include "actions/log_actions.h"
#include "actions/store_results.h"
#include "actions/store_rows.h"
#include "platform/output.h"
#include "tlog/merkle.h"

namespace tessaline {
namespace {

using orsellan::Result;

// Rows copied; tokens of both kinds together.
struct Counts {
  std::uint64_t tokens = 0, seals = 0, proposals = 0, approvals = 0, entries = 0;
};

// The source must exist: opening a missing file would make an empty store.
Result<std::unique_ptr<store::Store>> open_source(const std::string& from) {
  std::error_code ec;
  if (!store::is_server_location(from) &&
      !std::filesystem::exists(std::filesystem::path(std::u8string(from.begin(), from.end())), ec)) {
    return orsellan::fail("store '" + from + "': no such store to copy from");
  }
  store::OpenOptions options;
  options.create = false;
  return from_store(store::open(from, options));
}

Result<void> check_empty(store::Store& to, store::Transaction& t) {
  const auto serial = from_store(t.last_serial());
  const auto entries = from_store(t.ledger_count());
  bool any_seal = false, any_proposal = false;
  const auto seals = from_store(t.each_seal([&](const store::SealRow&) { return !(any_seal = true); }));
  const auto proposals = from_store(t.each_proposal([&](const store::ProposalRow&) { return !(any_proposal = true); }));
  for (const auto* failed : {&seals, &proposals}) {
    if (!*failed) return std::unexpected(failed->error());
  }
  if (!serial) return std::unexpected(serial.error());
  if (!entries) return std::unexpected(entries.error());
  if (*serial || *entries > 0 || any_seal || any_proposal) {
    return orsellan::fail("store '" + to.location() + "': already holds records; store-copy fills only an empty store");
  }
  return {};
}

class Copier {
 public:
  Copier(const orsellan::EvidenceSpine& spine, store::Store& from, store::Transaction& source,
         store::Transaction& target)
      : spine_(spine), from_(from), source_(source), target_(target) {}

  // The records go over in the order of the source's log, so that the
  // target's tree, built as they are added, is the source's: its checkpoints
  // and proofs hold for the copy. Each record's own checks name what is
  // wrong with it first; then a source whose tree does not match its rows
  // is refused, and nothing is kept.
  Result<Counts> run() {
    if (!from_.keeps_log()) return run_unlogged();
    std::optional<orsellan::Error> failure;
    const auto walked = source_.each_logged([&](std::optional<std::uint64_t>, const store::LoggedRecord& record) {
      auto copied = std::visit([&](const auto& row) { return copy(row); }, record);
      if (!copied) failure = std::move(copied.error());
      return !failure;
    });
    if (failure) return std::unexpected(*failure);
    if (auto r = from_store(walked); !r) return fail(r);
    const auto check = from_store(source_.check_log());
    if (!check) return std::unexpected(check.error());
    if (check->broken) {
      return std::unexpected(fault("its log is broken at leaf " + std::to_string(check->broken->leaf) + ": " +
                                   check->broken->what));
    }
    if (auto r = issued(); !r) return fail(r);
    const auto size = from_store(target_.log_size());
    if (!size) return std::unexpected(size.error());
    const auto root = tlog::root(*size, log_reader(target_));
    if (!root || *size != check->size || *root != check->root) {
      return std::unexpected(fault("the copy's log does not rebuild the source's tree"));
    }
    // The newest checkpoint signs the copy's tree too.
    const auto newest = from_store(source_.newest_checkpoint());
    if (!newest) return std::unexpected(newest.error());
    if (*newest) {
      if (auto kept = from_store(target_.keep_checkpoint(**newest)); !kept) return std::unexpected(kept.error());
    }
    return counts_;
  }

 private:
  // A source of an older version opened read-only has no log: its records
  // go over in the order an upgrade would have given them leaves (tokens of
  // both kinds by serial, seals, proposals, approvals, executions, the
  // ledger), so that the copy's log is the one the source would have got.
  Result<Counts> run_unlogged() {
    std::optional<orsellan::Error> failure;
    const auto copying = [&](const auto& row) {
      auto copied = copy(row);
      if (!copied) failure = std::move(copied.error());
      return !failure;
    };
    const auto walked = [&](store::Result<void> walk) -> Result<void> {
      if (failure) return std::unexpected(*failure);
      return from_store(walk);
    };
    if (auto r = walked(source_.each_issued_token([&](const store::Transaction::AnyToken& token) {
          return std::visit(copying, token);
        }));
        !r) {
      return fail(r);
    }
    if (auto r = walked(source_.each_seal(copying)); !r) return fail(r);
    std::vector<std::string> executed;
    if (auto r = walked(source_.each_proposal([&](const store::ProposalRow& row) {
          if (row.executed) executed.push_back(row.id);
          store::ProposalRow proposed = row;
          proposed.executed = false;
          return copying(proposed);
        }));
        !r) {
      return fail(r);
    }
    if (auto r = walked(source_.each_proposal([&](const store::ProposalRow& row) {
          const auto approvals = from_store(source_.approvals(row.id));
          if (!approvals) {
            failure = approvals.error();
            return false;
          }
          for (const store::ApprovalRow& approval : *approvals) {
            if (!copying(store::LoggedApproval{row.id, approval})) return false;
          }
          return true;
        }));
        !r) {
      return fail(r);
    }
    for (const std::string& id : executed) {
      if (auto r = copy(store::LoggedExecution{id}); !r) return fail(r);
    }
    if (auto r = walked(source_.each_ledger_entry(copying)); !r) return fail(r);
    if (auto r = issued(); !r) return fail(r);
    return counts_;
  }

  static std::unexpected<orsellan::Error> fail(const Result<void>& failed) { return std::unexpected(failed.error()); }
  // A fault of the source's records.
  orsellan::Error fault(const std::string& what) const {
    return orsellan::Error{"store '" + from_.location() + "': " + what + "; nothing was copied"};
  }

  Result<void> copy(const store::TokenRow& row) { return token(row); }
  Result<void> copy(const store::StandardTokenRow& row) { return standard_token(row); }
  Result<void> copy(const store::SealRow& row) { return seal(row); }
  Result<void> copy(const store::ProposalRow& row) { return proposal(row); }
  Result<void> copy(const store::LoggedApproval& row) {
    ++counts_.approvals;
    return from_store(target_.add_approval(row.proposal_id, row.approval));
  }
  Result<void> copy(const store::LoggedExecution& row) { return from_store(target_.set_executed(row.proposal_id)); }
  Result<void> copy(const store::LedgerRow& row) { return entry(row); }

  Result<void> token(const store::TokenRow& row) {
    if (auto wrong = stored_token_fault(spine_.tsa, row)) return std::unexpected(fault(*wrong));
    largest_serial_ = row.serial;
    ++counts_.tokens;
    return from_store(target_.add_token(row));
  }

  // Checked as far as it can be without roots: signed by the certificate it
  // carries, stating its row's serial and time.
  Result<void> standard_token(const store::StandardTokenRow& row) {
    if (auto wrong = stored_standard_token_fault(row)) return std::unexpected(fault(*wrong));
    largest_serial_ = row.serial;
    ++counts_.tokens;
    return from_store(target_.add_standard_token(row));
  }

  // The target's counter and newest token become the source's, so that a
  // serial the source issued (its row deleted or not) is never issued again.
  // A counter below a serial the source holds means the source was damaged.
  Result<void> issued() {
    const auto last = from_store(source_.last_serial());
    if (!last) return std::unexpected(last.error());
    const auto newest = from_store(source_.newest_token());
    if (!newest) return std::unexpected(newest.error());
    if (largest_serial_ && (!*last || **last < *largest_serial_)) {
      return std::unexpected(fault("its last serial issued (" + (*last ? std::to_string(**last) : "none") +
                                   ") is below its token " + std::to_string(*largest_serial_) +
                                   "; the store was damaged"));
    }
    return from_store(target_.raise_issued(*last, *newest));
  }

  Result<void> seal(const store::SealRow& row) {
    if (auto wrong = stored_seal_fault(spine_.notary, row)) return std::unexpected(fault(*wrong));
    ++counts_.seals;
    return from_store(target_.add_seal(row));
  }

  // Checked whole, as the source holds it now (executed or not, with every
  // approval); added as proposed, its approvals and execution following as
  // the log has them.
  Result<void> proposal(const store::ProposalRow& proposed) {
    const auto row = from_store(source_.proposal(proposed.id));
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(fault("proposal '" + proposed.id + "' vanished while it was copied"));
    const auto approvals = from_store(source_.approvals(proposed.id));
    if (!approvals) return std::unexpected(approvals.error());
    if (auto wrong = stored_proposal_fault(spine_.board, **row, *approvals)) return std::unexpected(fault(*wrong));
    ++counts_.proposals;
    return from_store(target_.add_proposal(proposed));
  }

  Result<void> entry(const store::LedgerRow& row) {
    if (!chain_.visit(row)) {
      const ChainCheck check = std::move(chain_).result();
      return std::unexpected(fault("the audit chain is broken at entry " + std::to_string(*check.broken_at) + ": " +
                                   check.fault));
    }
    ++counts_.entries;
    return from_store(target_.append_ledger(row));
  }

  const orsellan::EvidenceSpine& spine_;
  store::Store& from_;
  store::Transaction& source_;
  store::Transaction& target_;
  ChainWalk chain_;
  Counts counts_;
  std::optional<std::uint64_t> largest_serial_;
};

}  // namespace

StoreCopyRequest read_store_copy_request(const cmdline::Parsed& p) {
  return StoreCopyRequest{p.text("from"), p.text("to")};
}

Result<int> run_store_copy(const StoreCopyRequest& request, RunContext& context) {
  auto from = open_source(request.from);
  if (!from) return std::unexpected(from.error());
  // As every command refuses it: SQLite reads this name as a database in
  // memory, which would keep nothing.
  if (request.to == ":memory:") return orsellan::fail("store ':memory:': a store is a file; give its path");
  auto to = from_store(store::open(request.to));
  if (!to) return std::unexpected(to.error());
  auto target = from_store((*to)->begin(store::Store::Mode::Write));
  if (!target) return std::unexpected(target.error());
  if (auto empty = check_empty(**to, **target); !empty) return std::unexpected(empty.error());
  auto source = from_store((*from)->begin(store::Store::Mode::Read));
  if (!source) return std::unexpected(source.error());
  const auto counts = Copier(context.spine, **from, **source, **target).run();
  if (!counts) return std::unexpected(counts.error());
  if (auto committed = from_store((*target)->commit()); !committed) return std::unexpected(committed.error());
  print("Copied from '" + (*from)->location() + "' to '" + (*to)->location() + "': " +
        std::to_string(counts->tokens) + " tokens, " + std::to_string(counts->seals) + " seals, " +
        std::to_string(counts->proposals) + " proposals with " + std::to_string(counts->approvals) +
        " approvals, " + std::to_string(counts->entries) + " ledger entries\n");
  return 0;
}

}  // namespace tessaline
