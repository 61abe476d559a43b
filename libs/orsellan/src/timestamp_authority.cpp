/*
 * Issues numbered timestamp tokens for a payload's SHA-256 and checks them later. Issuing takes
 * the time from the clock and the next serial from a counter, then signs both with the payload's
 * hex digest under a key derived from the root label. Checking recomputes that signature from the
 * token and leaves the counter alone.
 */
#include "orsellan/timestamp_authority.h"

#include <limits>
#include <stdexcept>

#include "orsellan/byte_order.h"

namespace orsellan {

// The clock is held by address and must outlive the authority.
TimestampAuthority::TimestampAuthority(std::string name, Digest key, std::uint64_t first_serial,
                                       const Clock& clock)
    : authority_name_(std::move(name)),
      next_serial_(first_serial),
      authority_key_(key),
      key_id_(hex_lower(Sha256().update("TSA_KEY_ID").update(key).finish()).substr(0, 16)),
      clock_(&clock) {}

TimestampAuthority TimestampAuthority::new_default(std::string_view tsa_root_label,
                                                   const Clock& clock,
                                                   std::uint64_t first_serial) {
  const std::string name(kAuthorityName);
  const Digest key = Sha256().update(tsa_root_label).update(name).finish();
  return TimestampAuthority(name, key, first_serial, clock);
}

// Serial and time go in as eight bytes each, highest first: 100001 is 0x186A1, so it ends in 01 86
// A1. The fixed width keeps the two numbers from running into each other.
std::string TimestampAuthority::signature(std::uint64_t serial, EpochSeconds epoch,
                                          std::string_view payload_hash) const {
  std::string numbers;
  append_u64_be(numbers, serial);
  append_u64_be(numbers, epoch);
  return hex_lower(Sha256().update(authority_key_).update(numbers).update(payload_hash).finish());
}

TimestampToken TimestampAuthority::issue(std::string_view payload) {
  return issue_digest(sha256_hex(payload));
}

TimestampToken TimestampAuthority::issue_digest(const HexDigest& payload_hash) {
  TimestampToken token;
  token.payload_hash = payload_hash;
  token.epoch = clock_->now();
  // The largest serial may be issued once; after it the authority is spent.
  if (exhausted_) throw std::overflow_error("timestamp authority: serial numbers exhausted");
  token.serial = next_serial_;
  // Adding one to the largest value would wrap to 0 and start the numbering again, so a flag marks
  // the end instead.
  if (next_serial_ == std::numeric_limits<std::uint64_t>::max()) {
    exhausted_ = true;
  } else {
    ++next_serial_;
  }
  token.authority = authority_name_;
  token.signature = signature(token.serial, token.epoch, token.payload_hash);
  return token;
}

// The next token gets exactly this serial, so it must be one not yet issued if serials are to stay
// unique.
void TimestampAuthority::resume_at(std::uint64_t next_serial) {
  next_serial_ = next_serial;
  exhausted_ = false;
}

bool TimestampAuthority::verify_token(const TimestampToken& token, std::string_view payload) const {
  return verify_token_digest(token, sha256_hex(payload));
}

bool TimestampAuthority::verify_token_digest(const TimestampToken& token,
                                             const HexDigest& payload_hash) const {
  // The signature covers the token's own digest, so this comparison is what ties the token to the
  // payload at hand.
  if (payload_hash != token.payload_hash) return false;
  return signature(token.serial, token.epoch, token.payload_hash) == token.signature;
}

}  // namespace orsellan
