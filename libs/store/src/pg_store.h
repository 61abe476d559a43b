// The PostgreSQL backend of the store: one connection per Store, connected
// again by begin() after it was lost. A write transaction first takes the
// store's one write lock, a row lock on its version row, so that writers on
// every machine take turns exactly as SQLite's writers do: the next serial,
// the ledger's tip and a proposal's approvals are read and extended under it,
// in the transaction that records what the engine made. Statements run at
// READ COMMITTED, so each sees what the writers before it committed.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pg_connection.h"
#include "store/store.h"

namespace store::pg {

// The statements the transactions use, prepared once per connection.
enum class Query : std::size_t {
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

class PgStore final : public Store {
 public:
  PgStore(const Library& library, std::string uri, const OpenOptions& options);

  Result<std::unique_ptr<Transaction>> begin(Mode mode) override;
  const std::string& location() const override { return location_; }

  // Connects, or connects again after the connection was lost.
  Result<void> connect();
  Connection& connection() { return *connection_; }
  Result<Rows> run(Query query, std::initializer_list<std::string_view> parameters);
  // "store '<location>': <reason>", or "store '<location>' is busy".
  Failure failure(std::string_view reason, Failure::Kind kind = Failure::Kind::Other) const;
  Failure failure(const ServerError& error) const { return failure(error.reason, error.kind); }
  void transaction_ended() { in_transaction_ = false; }

 private:
  Result<std::unique_ptr<Transaction>> start(Mode mode);

  const Library& library_;
  std::string uri_, location_;
  OpenOptions options_;
  std::optional<Connection> connection_;
  bool in_transaction_ = false;
};

Result<std::unique_ptr<Store>> open_postgres(std::string_view uri, const OpenOptions& options);

// Starts a transaction on a connected store that has none open
// (pg_transaction.cpp).
Result<std::unique_ptr<Transaction>> start_transaction(PgStore& store, Store::Mode mode);

}  // namespace store::pg
