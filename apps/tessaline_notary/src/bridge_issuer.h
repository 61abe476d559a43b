// Where the bridge's seals and tokens come from: the engines alone, or the
// engines with a store that keeps every record before its answer is written.
#pragma once

#include <memory>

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
  // Makes everything issued since the last call durable. The answers that
  // carry those records may be written only after it succeeded; when it
  // fails, none of them may.
  virtual orsellan::Result<void> commit() = 0;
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
  orsellan::Result<void> commit() override { return {}; }

 private:
  const orsellan::DigitalNotary& notary_;
  orsellan::TimestampAuthority& tsa_;
};

// The engines with a store: the first record after a commit opens a write
// transaction (and continues the serials after the store's last one); every
// record goes into it; commit() ends it durably. Many answers thus share one
// durable commit. Engines and store must outlive the issuer.
class StoreIssuer final : public BridgeIssuer {
 public:
  StoreIssuer(const orsellan::DigitalNotary& notary, orsellan::TimestampAuthority& tsa, store::Store& store)
      : notary_(notary), tsa_(tsa), store_(store) {}
  orsellan::Result<orsellan::NotarySignature> seal(const orsellan::HexDigest& digest) override;
  orsellan::Result<orsellan::TimestampToken> stamp(const orsellan::HexDigest& digest) override;
  orsellan::Result<void> commit() override;

 private:
  orsellan::Result<store::Transaction*> open();

  const orsellan::DigitalNotary& notary_;
  orsellan::TimestampAuthority& tsa_;
  store::Store& store_;
  std::unique_ptr<store::Transaction> transaction_;
};

}  // namespace tessaline
