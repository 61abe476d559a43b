// Where the time-stamp server's answers come from: the run's authority, and
// its store when one was given. answer() is called from many worker threads
// at once.
//
// Without a store, each request is answered on the caller's thread with a
// random serial; nothing is kept. With a store, one issuing thread owns the
// store and takes the requests at hand as one batch: one write transaction,
// the store's serials in order, every granted token kept, and the
// transaction committed before any answer of the batch is returned. When the
// batch cannot be kept (the store gone, a conflict lost, a write refused),
// each of its requests is answered with a rejection (systemFailure) and
// nothing of it is kept; the next batch starts again.
//
// With a store that keeps the log, the issuing thread also publishes it:
// every interval, between batches, it signs a new checkpoint when a log key
// is given and the log grew (rebuilding the tree from the rows first, as the
// checkpoint command does), and it reads the newest kept checkpoint, which
// newest_checkpoint() then gives.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "actions/run_context.h"
#include "attest/notes.h"
#include "attest/timestamps.h"

namespace tessaline::server {

struct DeskAnswer {
  std::string response;                         // DER TimeStampResp
  std::string serial;                           // decimal, when granted
  std::optional<attest::FailureInfo> refused;  // when not granted
};

// What the desk tells as it works, from its own threads.
struct DeskObserver {
  // A batch kept: how many tokens, and how long its commit took.
  std::function<void(std::size_t tokens, std::chrono::microseconds commit)> committed;
  // A batch that could not be kept, with the store's message (for the
  // operator's log; clients are told only that it failed).
  std::function<void(const std::string& why)> failed;
  // A checkpoint signed and kept, of this size.
  std::function<void(std::uint64_t size)> published;
};

// How the log is published: the key that signs its checkpoints (none: only
// the newest kept checkpoint is read), and how often. The key must outlive
// the desk.
struct LogPublication {
  const attest::NoteSigner* key = nullptr;
  std::chrono::seconds interval{60};
};

class TokenDesk {
 public:
  // The context (its authority, clock and store) must outlive the desk.
  // `clock_problem`, called before each request is answered, says why the
  // clock cannot be trusted now, or nothing when it can: while it says so
  // every request is refused with timeNotAvailable.
  TokenDesk(const RunContext& context, std::function<std::optional<std::string>()> clock_problem,
            DeskObserver observer, LogPublication publication = {});
  ~TokenDesk();
  TokenDesk(const TokenDesk&) = delete;
  TokenDesk& operator=(const TokenDesk&) = delete;

  DeskAnswer answer(std::string_view query_der);
  // The newest serial this desk issued, if any.
  std::optional<std::string> newest_serial() const;
  // Whether the newest batch could not be kept (the store gone, its disk
  // full): every request is refused until a batch is kept again.
  bool keeping_fails() const;
  // The newest checkpoint kept in the store, as of the last interval: the
  // signed note, whole. Nothing without a store that keeps the log, or
  // before the first checkpoint.
  std::optional<std::string> newest_checkpoint() const;
  // Answers the requests already given and stops the issuing thread; later
  // requests are refused (systemFailure). Called once the HTTP side stopped.
  void stop();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace tessaline::server
