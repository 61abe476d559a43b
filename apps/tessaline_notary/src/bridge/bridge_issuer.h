// Where the bridge's seals and tokens come from: the engines alone, or the
// engines with a store that keeps every record before its answer is written.
// Either way a record carries the key ids of the engines that made it and,
// when a signing key is given, its attestation.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "attest/timestamps.h"
#include "inputs/authority.h"
#include "orsellan/clock.h"
#include "orsellan/digest.h"
#include "orsellan/error.h"
#include "orsellan/notary.h"
#include "orsellan/timestamp_authority.h"
#include "records/records.h"
#include "store/store.h"

namespace tessaline {

// Whether a record is attested when a signing key is given. The answers of
// the notary/sign and notary/timestamp methods never show an attestation, so
// they are spared its cost.
enum class Attest { WhenKeyGiven, Never };

class BridgeIssuer {
 public:
  virtual ~BridgeIssuer() = default;
  // Issues a record into `record`, written over in place so that a record
  // reused from one request to the next keeps its strings' storage. An
  // error means nothing was issued for the request (and `record` holds
  // nothing worth reading).
  virtual orsellan::Result<void> seal(const orsellan::HexDigest& digest, SealRecord& record,
                                      Attest attest = Attest::WhenKeyGiven) = 0;
  virtual orsellan::Result<void> stamp(const orsellan::HexDigest& digest, TokenRecord& record,
                                       Attest attest = Attest::WhenKeyGiven) = 0;
  // Told of each answer once it is written: its bytes [begin, end) in the
  // batch of answers commit() will be given, and the request's id as JSON
  // text. The issuer keeps the places of those that carry a record issued
  // since the previous answer.
  virtual void answered(std::size_t begin, std::size_t end, std::string_view id) = 0;
  // Makes everything issued since the last call durable. The answers that
  // carry those records may be written only after it succeeded. When the
  // records could not be kept (a store call failed during the batch, or the
  // commit found the store gone or lost a conflict), each of those answers
  // is replaced in `answers` by error -32603 saying why, and it succeeds: the
  // bridge goes on, and the next record begins (or connects) again. A commit
  // that fails otherwise is an error, and then none of the answers may be
  // written.
  virtual orsellan::Result<void> commit(std::string& answers) = 0;
  // The key records are attested with; none when none was given.
  virtual const attest::SigningKey* signing_key() const = 0;
  // Whether an authority with a certificate was given: then standard_stamp
  // makes standard tokens (and bundles carry one).
  virtual bool makes_standard_tokens() const = 0;
  // A standard token of the document whose SHA-256 is `digest`, with the next
  // serial of the same sequence, kept (with a store) in the same batch as the
  // records around it. Only when makes_standard_tokens().
  virtual orsellan::Result<attest::TimeStampAnswer> standard_stamp(const orsellan::HexDigest& digest) = 0;
};

// Where standard tokens come from: the authority, and the clock that dates them.
struct StandardTokens {
  const Authority* authority = nullptr;  // none: no standard tokens
  const orsellan::Clock* clock = nullptr;
};

// The engines of this run, nothing kept. Both, and the signing key when one
// is given, must outlive the issuer.
class MemoryIssuer final : public BridgeIssuer {
 public:
  MemoryIssuer(const orsellan::DigitalNotary& notary, orsellan::TimestampAuthority& tsa,
               const attest::SigningKey* signing_key = nullptr, StandardTokens standard = {})
      : notary_(notary),
        tsa_(tsa),
        signing_key_(signing_key),
        standard_(standard),
        key_ids_{notary.key_id(), tsa.key_id()} {}
  orsellan::Result<void> seal(const orsellan::HexDigest& digest, SealRecord& record, Attest attest) override {
    notary_.seal_digest_into(digest, record.fields);
    return complete_record(record, key_ids_, key_for(attest));
  }
  orsellan::Result<void> stamp(const orsellan::HexDigest& digest, TokenRecord& record, Attest attest) override {
    record.fields = tsa_.issue_digest(digest);
    return complete_record(record, key_ids_, key_for(attest));
  }
  void answered(std::size_t, std::size_t, std::string_view) override {}
  orsellan::Result<void> commit(std::string&) override { return {}; }
  const attest::SigningKey* signing_key() const override { return signing_key_; }
  bool makes_standard_tokens() const override { return standard_.authority != nullptr; }
  orsellan::Result<attest::TimeStampAnswer> standard_stamp(const orsellan::HexDigest& digest) override;

 private:
  const attest::SigningKey* key_for(Attest attest) const { return attest == Attest::Never ? nullptr : signing_key_; }

  const orsellan::DigitalNotary& notary_;
  orsellan::TimestampAuthority& tsa_;
  const attest::SigningKey* signing_key_;
  const StandardTokens standard_;
  const KeyIds key_ids_;
};

// The engines with a store: the first record after a commit opens a write
// transaction (and continues the serials after the store's last one); every
// record goes into it; commit() ends it durably. Many answers thus share one
// durable commit. Once a store call failed during a batch (the store went
// away, the batch lost a conflict with another writer, a write was refused),
// the batch's transaction is over and the rest of the batch is refused with
// the same reason ("store unavailable: <reason>" for a store gone). Engines,
// store and signing key must outlive the issuer.
class StoreIssuer final : public BridgeIssuer {
 public:
  StoreIssuer(const orsellan::DigitalNotary& notary, orsellan::TimestampAuthority& tsa, store::Store& store,
              const attest::SigningKey* signing_key = nullptr, StandardTokens standard = {})
      : notary_(notary),
        tsa_(tsa),
        store_(store),
        signing_key_(signing_key),
        standard_(standard),
        key_ids_{notary.key_id(), tsa.key_id()} {}
  orsellan::Result<void> seal(const orsellan::HexDigest& digest, SealRecord& record, Attest attest) override;
  orsellan::Result<void> stamp(const orsellan::HexDigest& digest, TokenRecord& record, Attest attest) override;
  void answered(std::size_t begin, std::size_t end, std::string_view id) override;
  orsellan::Result<void> commit(std::string& answers) override;
  const attest::SigningKey* signing_key() const override { return signing_key_; }
  bool makes_standard_tokens() const override { return standard_.authority != nullptr; }
  orsellan::Result<attest::TimeStampAnswer> standard_stamp(const orsellan::HexDigest& digest) override;

 private:
  struct Answer {
    std::size_t begin, end;
    std::string id;  // as JSON text
  };
  orsellan::Result<store::Transaction*> open();
  // The error of a failed store call, kept as the answer to the rest of the
  // batch.
  orsellan::Error failed(const store::Failure& failure);
  // Ends the batch: its answers are no longer withdrawable.
  void end_batch();
  const attest::SigningKey* key_for(Attest attest) const { return attest == Attest::Never ? nullptr : signing_key_; }

  const orsellan::DigitalNotary& notary_;
  orsellan::TimestampAuthority& tsa_;
  store::Store& store_;
  const attest::SigningKey* signing_key_;
  const StandardTokens standard_;
  const KeyIds key_ids_;
  std::unique_ptr<store::Transaction> transaction_;
  std::optional<std::string> lost_;
  bool issued_since_answer_ = false;
  std::vector<Answer> answers_;
};

// Says once per run, on standard error, that kept evidence is being made
// with a development key: when a record is made for a tool (or kept in a
// store), and the key it depends on is the built-in one. The answers of the
// notary/sign and notary/timestamp methods, which keep nothing, say nothing.
class DevelopmentKeyWarning final : public BridgeIssuer {
 public:
  // `issuer` must outlive this one.
  DevelopmentKeyWarning(BridgeIssuer& issuer, bool notary_default, bool tsa_default, bool keeps_records)
      : issuer_(issuer), notary_default_(notary_default), tsa_default_(tsa_default), keeps_(keeps_records) {}
  orsellan::Result<void> seal(const orsellan::HexDigest& digest, SealRecord& record, Attest attest) override {
    note(attest, notary_default_, false);
    return issuer_.seal(digest, record, attest);
  }
  orsellan::Result<void> stamp(const orsellan::HexDigest& digest, TokenRecord& record, Attest attest) override {
    note(attest, false, tsa_default_);
    return issuer_.stamp(digest, record, attest);
  }
  void answered(std::size_t begin, std::size_t end, std::string_view id) override {
    issuer_.answered(begin, end, id);
  }
  orsellan::Result<void> commit(std::string& answers) override { return issuer_.commit(answers); }
  const attest::SigningKey* signing_key() const override { return issuer_.signing_key(); }
  bool makes_standard_tokens() const override { return issuer_.makes_standard_tokens(); }
  orsellan::Result<attest::TimeStampAnswer> standard_stamp(const orsellan::HexDigest& digest) override {
    return issuer_.standard_stamp(digest);
  }

 private:
  void note(Attest attest, bool notary, bool tsa);

  BridgeIssuer& issuer_;
  bool notary_default_, tsa_default_, keeps_;
  bool said_ = false;
};

}  // namespace tessaline
