// The SQLite backend of the store: one connection per Store, WAL journal,
// synchronous=FULL, its prepared statements kept for the connection's life.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "sqlite_handle.h"
#include "store/store.h"

namespace store::sqlite {

// The statements the transactions use, prepared once per connection.
enum class Query : std::size_t {
  Begin,
  BeginImmediate,
  Commit,
  Rollback,
  TakeSnapshot,
  LastSerial,
  AddToken,
  Token,
  AddSeal,
  SealBySignature,
  Seals,
  Proposal,
  Approvals,
  AddProposal,
  AddApproval,
  SetExecuted,
  LedgerTip,
  AppendLedger,
  Count,
};

class SqliteStore final : public Store {
 public:
  explicit SqliteStore(std::string location) : location_(std::move(location)) {}

  Result<std::unique_ptr<Transaction>> begin(Mode mode) override;
  const std::string& location() const override { return location_; }

  // For the store's own pieces (opening, transactions).
  Connection& connection() { return connection_; }
  // The cached statement, prepared on first use.
  Result<Statement*> statement(Query query);
  // Runs a statement without parameters nor rows (BEGIN, COMMIT).
  Result<void> run(Query query);
  // "store '<location>': <reason>".
  Failure failure(std::string_view reason) const;
  // The connection's last error as a Failure; busy reads "... is busy".
  Failure sqlite_failure() const;
  void transaction_ended() { in_transaction_ = false; }

 private:
  std::string location_;
  Connection connection_;
  std::array<Statement, static_cast<std::size_t>(Query::Count)> statements_;
  bool in_transaction_ = false;
};

Result<std::unique_ptr<Store>> open_sqlite(std::string_view path, const OpenOptions& options);

// Starts a transaction on a store that has none open (sqlite_transaction.cpp).
Result<std::unique_ptr<Transaction>> start_transaction(SqliteStore& store, Store::Mode mode);

}  // namespace store::sqlite
