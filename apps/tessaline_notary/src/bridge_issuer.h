// Where the bridge's seals and tokens come from: the engines alone, or the
// engines with a store that keeps every record before its answer is written.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "jsonline/value.h"
#include "orsellan/digest.h"
#include "orsellan/error.h"
#include "orsellan/notary.h"
#include "orsellan/timestamp_authority.h"
#include "store/store.h"

namespace tessaline {

class BridgeIssuer {
 public:
  virtual ~BridgeIssuer() = default;
  // An error means nothing was issued for the request.
  virtual orsellan::Result<orsellan::NotarySignature> seal(const orsellan::HexDigest& digest) = 0;
  virtual orsellan::Result<orsellan::TimestampToken> stamp(const orsellan::HexDigest& digest) = 0;
  // Told of each answer carrying a record issued since the last commit: its
  // bytes [begin, end) in the batch of answers commit() will be given, and
  // the request's id.
  virtual void answered(std::size_t begin, std::size_t end, const jsonline::Value* id) = 0;
  // Makes everything issued since the last call durable. The answers that
  // carry those records may be written only after it succeeded. When the
  // records could not be kept because the store went away (or lost a
  // conflict), each of those answers is replaced in `answers` by error
  // -32603 saying why, and it succeeds: the bridge goes on, and the next
  // record connects again. Any other failure is an error, and then none of
  // the answers may be written.
  virtual orsellan::Result<void> commit(std::string& answers) = 0;
};

// The engines of this run, nothing kept. Both must outlive the issuer.
class MemoryIssuer final : public BridgeIssuer {
 public:
  MemoryIssuer(const orsellan::DigitalNotary& notary, orsellan::TimestampAuthority& tsa)
      : notary_(notary), tsa_(tsa) {}
  orsellan::Result<orsellan::NotarySignature> seal(const orsellan::HexDigest& digest) override {
    return notary_.sign_digest(digest);
  }
  orsellan::Result<orsellan::TimestampToken> stamp(const orsellan::HexDigest& digest) override {
    return tsa_.issue_digest(digest);
  }
  void answered(std::size_t, std::size_t, const jsonline::Value*) override {}
  orsellan::Result<void> commit(std::string&) override { return {}; }

 private:
  const orsellan::DigitalNotary& notary_;
  orsellan::TimestampAuthority& tsa_;
};

// The engines with a store: the first record after a commit opens a write
// transaction (and continues the serials after the store's last one); every
// record goes into it; commit() ends it durably. Many answers thus share one
// durable commit. Once the store went away during a batch, the rest of the
// batch is refused with the same reason ("store unavailable: <reason>").
// Engines and store must outlive the issuer.
class StoreIssuer final : public BridgeIssuer {
 public:
  StoreIssuer(const orsellan::DigitalNotary& notary, orsellan::TimestampAuthority& tsa, store::Store& store)
      : notary_(notary), tsa_(tsa), store_(store) {}
  orsellan::Result<orsellan::NotarySignature> seal(const orsellan::HexDigest& digest) override;
  orsellan::Result<orsellan::TimestampToken> stamp(const orsellan::HexDigest& digest) override;
  void answered(std::size_t begin, std::size_t end, const jsonline::Value* id) override;
  orsellan::Result<void> commit(std::string& answers) override;

 private:
  struct Answer {
    std::size_t begin, end;
    std::string id;  // as JSON text
  };
  orsellan::Result<store::Transaction*> open();
  // The error of a failed store call; one that ended the transaction is kept
  // as the answer to the rest of the batch.
  orsellan::Error failed(const store::Failure& failure);
  // Ends the batch: its answers are no longer withdrawable.
  void end_batch();

  const orsellan::DigitalNotary& notary_;
  orsellan::TimestampAuthority& tsa_;
  store::Store& store_;
  std::unique_ptr<store::Transaction> transaction_;
  std::optional<std::string> lost_;
  std::vector<Answer> answers_;
};

}  // namespace tessaline
