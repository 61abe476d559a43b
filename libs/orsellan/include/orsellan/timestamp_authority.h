// The timestamp authority: serial-numbered tokens binding a payload digest to
// a time. Named after RFC 3161, but a token is a plain record (no ASN.1).
//
// A token signature is SHA-256 over: the 32-byte authority key, the serial and
// the epoch as 8 bytes big-endian each, and the payload digest as its 64 hex
// characters (112 bytes in all). The key is SHA-256(root label || authority
// name). The authority name is not covered by the signature.
//
// The key id names the key a token was made under: the first 16 hex
// characters of SHA-256("TSA_KEY_ID" || authority key). Like a token
// signature it reveals nothing of the key or the root label.
//
// A TimestampAuthority is a single-threaded object: it has no internal
// locking, so one thread at a time may use it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "orsellan/clock.h"
#include "orsellan/digest.h"

namespace orsellan {

struct TimestampToken {
  HexDigest payload_hash;
  std::string authority;
  std::string signature;  // 64 lowercase hex characters
  std::uint64_t serial = 0;
  EpochSeconds epoch = 0;
};

class TimestampAuthority {
 public:
  static constexpr std::string_view kAuthorityName = "Kestrilon Tessaline Legal TSA Node";
  static constexpr std::uint64_t kFirstSerial = 100001;

  // The clock must outlive the authority. first_serial exists for tests of the
  // end of the serial range; every run starts at kFirstSerial.
  static TimestampAuthority new_default(std::string_view tsa_root_label, const Clock& clock,
                                        std::uint64_t first_serial = kFirstSerial);

  // Stamps a payload of any length and takes the next serial number. Issuing
  // past the largest serial is a fatal internal error (std::overflow_error,
  // never caught): serial numbers must never repeat.
  TimestampToken issue(std::string_view payload);
  TimestampToken issue_digest(const HexDigest& payload_hash);

  // True when the payload's digest and the signature match the token.
  bool verify_token(const TimestampToken& token, std::string_view payload) const;
  bool verify_token_digest(const TimestampToken& token, const HexDigest& payload_hash) const;

  // Continues the serials at next_serial: an authority whose issued tokens
  // are kept elsewhere (a store) resumes after the last one kept.
  void resume_at(std::uint64_t next_serial);

  const std::string& authority_name() const { return authority_name_; }
  // 16 lowercase hex characters; the same for every authority of one root label.
  const std::string& key_id() const { return key_id_; }
  std::uint64_t next_serial() const { return next_serial_; }

 private:
  TimestampAuthority(std::string name, Digest key, std::uint64_t first_serial, const Clock& clock);
  std::string signature(std::uint64_t serial, EpochSeconds epoch, std::string_view payload_hash) const;

  std::string authority_name_;
  std::uint64_t next_serial_;
  bool exhausted_ = false;
  Digest authority_key_;
  std::string key_id_;
  const Clock* clock_;
};

}  // namespace orsellan
