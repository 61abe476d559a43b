// Standard time-stamp tokens (RFC 3161, with RFC 5816's signingCertificateV2):
// the authority's identity, reading and making TimeStampReq, answering them
// with a TimeStampResp, and checking responses and tokens, all through
// libcrypto's TS_*, PKCS#7 and X.509 interfaces; a granted token is
// assembled from parts libcrypto encodes (see token_writer.h).
//
// Names are shown as one line in the certificate's own order, as
// `openssl x509 -noout -subject -nameopt oneline,-space_eq,-esc_msb,utf8`
// prints them: "C=DE, O=Example, CN=Example TSA", a value holding a
// separator in double quotes: "O=\"Acme, Inc.\"".
//
// Nothing here throws but std::bad_alloc; every error is a value with a
// finished text. A TsaIdentity is immutable once loaded; its grants (and
// answer()) may run on several threads at once, each with a signing context
// of its own. The free functions may be called from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "attest/keys.h"

namespace attest {

// This program's default time-stamp policy: an OID under the UUID arc 2.25
// (ITU-T X.667), from a UUID drawn for tessaline-notary, so it is ours and no
// other software's. It marks tokens made for trying the program out; operators
// name their own policy (TESSALINE_TSA_POLICY).
inline constexpr std::string_view kDefaultTsaPolicy = "2.25.129167993064819074192276996118876307177";

// The message imprint's hash algorithms accepted in requests and tokens.
enum class DigestAlgorithm { Sha256, Sha384, Sha512 };
std::string_view name_of(DigestAlgorithm algorithm);  // "SHA-256", ...
std::size_t digest_size(DigestAlgorithm algorithm);    // 32, 48, 64

// SHA-2 over a stream, for documents too large to hold: update() in pieces,
// then finish() for the digest bytes. One thread at a time.
class DocumentHasher {
 public:
  explicit DocumentHasher(DigestAlgorithm algorithm);
  DocumentHasher(DocumentHasher&&) noexcept;
  DocumentHasher& operator=(DocumentHasher&&) noexcept;
  ~DocumentHasher();
  void update(std::string_view bytes);
  std::string finish();  // once; the hasher is spent afterwards

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// ---------------------------------------------------------------------------
// The authority's identity.

// Which file a refusal is about, and why, as the end of a sentence about it:
// "Error: time-stamping certificate 'tsa.pem' " + reason.
struct TsaRefusal {
  enum class Input { Key, Certificate };
  Input input;
  std::string reason;
};

struct TsaSettings;
struct TimeStampQuery;
struct QueryFailure;
struct TimeStampAnswer;
class TsaSerial;

// The time-stamping key and its certificate chain. The key is an unencrypted
// PKCS#8 "PRIVATE KEY" PEM of ECDSA P-256 (signing with SHA-256), ECDSA P-384
// (SHA-384) or RSA of 2048 to 4096 bits (PKCS#1 v1.5 with SHA-256). The chain
// is PEM certificates, the authority's own first, then intermediates; the
// first must carry the key's public key, extendedKeyUsage marked critical
// with timeStamping its only purpose, and be valid at the time given. The
// key's bytes are cleansed once read; the key never leaves the identity.
class TsaIdentity {
 public:
  static std::expected<TsaIdentity, TsaRefusal> load(std::string_view key_pem, std::string_view chain_pem,
                                                     std::int64_t now_unix_seconds);

  TsaIdentity(TsaIdentity&&) noexcept;
  TsaIdentity& operator=(TsaIdentity&&) noexcept;
  ~TsaIdentity();

  const std::string& subject() const;              // the certificate's subject, one line
  const std::string& chain_pem() const;            // every certificate, re-armoured: what /certchain serves
  const std::string& signature_algorithm() const;  // "ECDSA P-256 with SHA-256", "RSA 3072 with SHA-256", ...

  // Whether this authority grants the query as read: its policy, when it
  // names one, must be settings.policy, and it may carry no extensions (none
  // is understood). Nothing when it would be granted. Ask before taking a
  // serial number.
  std::optional<QueryFailure> check(const TimeStampQuery& query, const TsaSettings& settings) const;

  // The response to a query check() passed, with this serial and time.
  // `failure` is set if it is refused after all (a time before 1970, say);
  // the serial is then spent for nothing. Settings that cannot be used are
  // an error.
  std::expected<TimeStampAnswer, CryptoError> grant(const TimeStampQuery& query, const TsaSerial& serial,
                                                    std::int64_t gen_time_unix_ms,
                                                    const TsaSettings& settings) const;

  struct State;  // the backend's
  const State& state() const { return *state_; }

 private:
  explicit TsaIdentity(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// ---------------------------------------------------------------------------
// Serial numbers: integers from 0 to 2^160 - 1 (RFC 3161 allows up to 160
// bits), kept as decimal text. The store hands out uint64 serials; a server without one
// draws random 128-bit serials.
class TsaSerial {
 public:
  static TsaSerial from_uint64(std::uint64_t value);
  // Decimal digits only, no leading zero, at most 2^160 - 1; else the reason.
  static std::expected<TsaSerial, std::string> from_decimal(std::string_view digits);
  // 128 bits from libcrypto's random generator, the top bit cleared so the
  // DER INTEGER needs no padding byte: 127 random bits.
  static std::expected<TsaSerial, CryptoError> random();

  const std::string& decimal() const { return decimal_; }

 private:
  explicit TsaSerial(std::string decimal) : decimal_(std::move(decimal)) {}
  std::string decimal_;
};

struct TsaSettings {
  std::string policy = std::string(kDefaultTsaPolicy);  // dotted OID
  // The accuracy stated in every token; all zero states none.
  std::uint32_t accuracy_seconds = 1;
  std::uint32_t accuracy_millis = 0;  // 0 to 999
};

// True when the text is a dotted object identifier libcrypto can encode.
bool is_dotted_oid(std::string_view text);

// ---------------------------------------------------------------------------
// Requests.

// The PKIFailureInfo bits an authority answers a refusal with.
enum class FailureInfo {
  BadAlg,
  BadRequest,
  BadDataFormat,
  TimeNotAvailable,
  UnacceptedPolicy,
  UnacceptedExtension,
  AddInfoNotAvailable,
  SystemFailure,
};
std::string_view name_of(FailureInfo info);  // "badAlg", ...

// Why a request is refused: the failure bit and the status text sent with it.
struct QueryFailure {
  FailureInfo info;
  std::string text;
};

// A TimeStampReq as read.
struct TimeStampQuery {
  DigestAlgorithm algorithm;
  std::string imprint;                // the hashed message, digest_size(algorithm) bytes
  std::string imprint_der;            // the MessageImprint as sent, which a token repeats
  std::optional<std::string> policy;  // dotted OID
  std::optional<std::string> nonce;   // the INTEGER's content octets, exactly as sent (at most 64)
  bool cert_req = false;
  bool has_extensions = false;
  std::string der;  // the request, byte for byte
};

// A TimeStampReq in DER (libcrypto's reader, with the bytes re-encoded equal
// to the input: no BER, no trailing bytes). Version 1 only; SHA-256, SHA-384
// or SHA-512 imprints of their size; parameters absent or NULL.
std::expected<TimeStampQuery, QueryFailure> read_time_stamp_query(std::string_view der);

// What reading a request gave: the query, or why it is refused.
using ReadQuery = std::expected<TimeStampQuery, QueryFailure>;

// A request as `openssl ts -query -sha256 -cert` writes it: version 1, the
// digest with NULL parameters, a fresh 64-bit nonce from libcrypto's random
// generator, certReq as asked, no policy; as read_time_stamp_query reads it,
// and as DER.
std::expected<TimeStampQuery, CryptoError> make_query(DigestAlgorithm algorithm, std::string_view digest,
                                                      bool cert_req = true);
std::expected<std::string, CryptoError> make_time_stamp_query(DigestAlgorithm algorithm, std::string_view digest,
                                                              bool cert_req = true);

// ---------------------------------------------------------------------------
// Responses.

struct TimeStampAnswer {
  std::string response;                  // DER TimeStampResp, always
  std::optional<QueryFailure> failure;   // set when refused
  // When granted:
  std::string token;                     // DER TimeStampToken (ContentInfo), to keep whole
  std::string serial;                    // decimal
  std::int64_t gen_time_unix_ms = 0;
};

// A TimeStampResp with status rejection, the failure bit and the text.
std::expected<std::string, CryptoError> rejection(FailureInfo info, std::string_view text);

// What a granted request is issued with; taken only once the request is
// known to be granted.
struct Issue {
  TsaSerial serial;
  std::int64_t gen_time_unix_ms;
};
using TakeIssue = std::function<std::expected<Issue, QueryFailure>()>;

// Reads, checks and answers one request in DER. take_issue is called only
// when the request is to be granted (so a store's serial is spent only then);
// the failure it returns (timeNotAvailable, systemFailure) is the answer.
// A time before 1970 or past the year 9999 is answered timeNotAvailable, the
// serial then spent. Settings that cannot be used (a policy that is not a
// dotted OID, milliseconds of accuracy above 999) are an error, found before
// take_issue is called.
std::expected<TimeStampAnswer, CryptoError> answer(const TsaIdentity& identity, std::string_view request_der,
                                                   const TsaSettings& settings, const TakeIssue& take_issue);
// The same for a request already read (a refusal is answered as such).
std::expected<TimeStampAnswer, CryptoError> answer(const TsaIdentity& identity, const ReadQuery& query,
                                                   const TsaSettings& settings, const TakeIssue& take_issue);

// ---------------------------------------------------------------------------
// Checking.

struct Imprint {
  DigestAlgorithm algorithm;
  std::string digest;  // bytes
};

// Hashes the document with the token's algorithm (a DocumentHasher over a
// stream, say); an error is a finished text about the document.
using DigestDocument = std::function<std::expected<std::string, std::string>(DigestAlgorithm)>;

struct VerifyInput {
  std::string roots_pem;      // trusted certificates, one or more
  std::string untrusted_pem;  // more certificates to build the chain from (optional)
  // The document: its imprint as given (`-d` hex), or hashed on demand; none
  // when the query's imprint is what is checked.
  std::variant<std::monostate, Imprint, DigestDocument> document;
  std::optional<std::string> query_der;  // its imprint and nonce must match
};

enum class VerifyFault {
  NotToken,          // not a TimeStampResp or TimeStampToken
  NotGranted,        // a response whose status is not granted
  BadInput,          // roots, untrusted certificates or the query unusable, or nothing to check against
  Document,          // the document could not be hashed
  ImprintDiffers,    // "message imprint differs"
  SignerUnknown,     // no certificate of the signer to be found
  SignatureMismatch, // "signature does not match"
  NotTrusted,        // "certificate not trusted: <reason>"
  LacksPurpose,      // "certificate lacks the time-stamping purpose"
  NonceDiffers,      // "nonce differs"
};

struct VerifyFailure {
  VerifyFault fault;
  std::string reason;
};

struct VerifiedTimeStamp {
  std::string serial;    // decimal
  std::string gen_time;  // ISO 8601 UTC, the fraction when present: 2026-12-16T19:40:00.123Z
  std::int64_t gen_time_unix_ms = 0;
  std::string tsa_name;  // the token's tsa field when it names a directory, else the signer's subject
  std::string policy;    // dotted OID
  DigestAlgorithm algorithm;
  std::string imprint_hex;  // lower case
  std::string token_der;    // the TimeStampToken, as a store keeps it
};

// Checks a TimeStampResp (.tsr) or a bare TimeStampToken, in this order: the
// message imprint, the signature (and that its signingCertificate(V2)
// attribute names the signer's certificate), the signer's chain to the roots
// at the token's genTime (evidence outlives certificates), the signer's
// time-stamping purpose (critical, sole), the query's nonce.
std::expected<VerifiedTimeStamp, VerifyFailure> verify_time_stamp(std::string_view response_or_token_der,
                                                                  const VerifyInput& input);

}  // namespace attest
