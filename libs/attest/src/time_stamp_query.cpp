// TimeStampReq read (d2i_TS_REQ, held to DER by re-encoding) and made
// (der_writer), serial numbers, and the SHA-2 family a message imprint uses.
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/ts.h>

#include <climits>
#include <vector>

#include "der_writer.h"
#include "tsa_internal.h"

namespace attest {
namespace {

constexpr std::size_t kLongestNonce = 64;

std::unexpected<QueryFailure> refuse(FailureInfo info, std::string text) {
  return std::unexpected(QueryFailure{info, std::move(text)});
}

// The request with a top-level BOOLEAN FALSE (certReq) left out, else empty.
// The elements of a DER SEQUENCE, whole; none when it is not one, or when
// its own header is not DER.
std::vector<std::string_view> elements_of(std::string_view der) {
  const unsigned char* p = bytes_of(der);
  const unsigned char* const end = p + der.size();
  long length = 0;
  int tag = 0, tag_class = 0;
  if ((ASN1_get_object(&p, &length, &tag, &tag_class, static_cast<long>(der.size())) & 0x80) != 0 ||
      tag != V_ASN1_SEQUENCE || p + length != end) {
    return {};
  }
  std::vector<std::string_view> elements;
  std::string whole;
  while (p < end) {
    const unsigned char* element = p;
    if ((ASN1_get_object(&p, &length, &tag, &tag_class, end - p) & 0x80) != 0) return {};
    p += length;
    elements.emplace_back(reinterpret_cast<const char*>(element), static_cast<std::size_t>(p - element));
    whole.append(elements.back());
  }
  if (der::tlv(der::kSequence, whole) != der) return {};
  return elements;
}

constexpr std::string_view kFalse("\x01\x01\x00", 3);
constexpr std::string_view kTrue("\x01\x01\xff", 3);

// The request with a top-level BOOLEAN FALSE (certReq) left out, else empty.
std::string without_false_cert_req(std::string_view der) {
  std::string content;
  bool dropped = false;
  for (const std::string_view element : elements_of(der)) {
    if (element == kFalse) {
      dropped = true;
    } else {
      content.append(element);
    }
  }
  return dropped ? der::tlv(der::kSequence, content) : std::string();
}

// What libcrypto's reader lets through and writes back unchanged although
// DER forbids it: a BOOLEAN TRUE other than 0xFF, extensions present but
// empty (there must be at least one).
bool holds_what_der_forbids(std::string_view der) {
  for (const std::string_view element : elements_of(der)) {
    if (element.starts_with('\x01') && element != kTrue && element != kFalse) return true;
    if (element == std::string_view("\xa0\x00", 2)) return true;
  }
  return false;
}

}  // namespace

std::optional<DigestAlgorithm> algorithm_of(int nid) {
  switch (nid) {
    case NID_sha256:
      return DigestAlgorithm::Sha256;
    case NID_sha384:
      return DigestAlgorithm::Sha384;
    case NID_sha512:
      return DigestAlgorithm::Sha512;
    default:
      return std::nullopt;
  }
}

namespace {

int nid_of(DigestAlgorithm algorithm) {
  switch (algorithm) {
    case DigestAlgorithm::Sha256:
      return NID_sha256;
    case DigestAlgorithm::Sha384:
      return NID_sha384;
    case DigestAlgorithm::Sha512:
      return NID_sha512;
  }
  return NID_undef;
}

}  // namespace

std::string integer_content(const ASN1_INTEGER* integer) {
  const std::string der = der_of(integer, i2d_ASN1_INTEGER);
  const unsigned char* p = bytes_of(der);
  long length = 0;
  int tag = 0, tag_class = 0;
  if ((ASN1_get_object(&p, &length, &tag, &tag_class, static_cast<long>(der.size())) & 0x80) != 0) return {};
  return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(length));
}

std::string object_text(const ASN1_OBJECT* object, bool numeric) {
  const int nid = OBJ_obj2nid(object);
  if (!numeric && nid != NID_undef) return OBJ_nid2sn(nid);
  char text[200];
  const int length = OBJ_obj2txt(text, sizeof text, object, 1);
  if (length < 0) return "?";
  if (static_cast<std::size_t>(length) < sizeof text) return std::string(text, static_cast<std::size_t>(length));
  std::string big(static_cast<std::size_t>(length) + 1, '\0');
  OBJ_obj2txt(big.data(), length + 1, object, 1);
  big.resize(static_cast<std::size_t>(length));
  return big;
}

std::string_view name_of(DigestAlgorithm algorithm) {
  switch (algorithm) {
    case DigestAlgorithm::Sha256:
      return "SHA-256";
    case DigestAlgorithm::Sha384:
      return "SHA-384";
    case DigestAlgorithm::Sha512:
      return "SHA-512";
  }
  return "?";
}

std::size_t digest_size(DigestAlgorithm algorithm) {
  switch (algorithm) {
    case DigestAlgorithm::Sha256:
      return 32;
    case DigestAlgorithm::Sha384:
      return 48;
    case DigestAlgorithm::Sha512:
      return 64;
  }
  return 0;
}

std::string_view name_of(FailureInfo info) {
  switch (info) {
    case FailureInfo::BadAlg:
      return "badAlg";
    case FailureInfo::BadRequest:
      return "badRequest";
    case FailureInfo::BadDataFormat:
      return "badDataFormat";
    case FailureInfo::TimeNotAvailable:
      return "timeNotAvailable";
    case FailureInfo::UnacceptedPolicy:
      return "unacceptedPolicy";
    case FailureInfo::UnacceptedExtension:
      return "unacceptedExtension";
    case FailureInfo::AddInfoNotAvailable:
      return "addInfoNotAvailable";
    case FailureInfo::SystemFailure:
      return "systemFailure";
  }
  return "?";
}

// The low-level SHA-2 interface, as Sha256 uses: no provider set-up.
struct DocumentHasher::State {
  DigestAlgorithm algorithm;
  SHA256_CTX sha256;
  SHA512_CTX sha512;  // SHA-384 too
};

DocumentHasher::DocumentHasher(DigestAlgorithm algorithm) : state_(std::make_unique<State>()) {
  state_->algorithm = algorithm;
  switch (algorithm) {
    case DigestAlgorithm::Sha256:
      SHA256_Init(&state_->sha256);
      break;
    case DigestAlgorithm::Sha384:
      SHA384_Init(&state_->sha512);
      break;
    case DigestAlgorithm::Sha512:
      SHA512_Init(&state_->sha512);
      break;
  }
}
DocumentHasher::DocumentHasher(DocumentHasher&&) noexcept = default;
DocumentHasher& DocumentHasher::operator=(DocumentHasher&&) noexcept = default;
DocumentHasher::~DocumentHasher() = default;

void DocumentHasher::update(std::string_view bytes) {
  switch (state_->algorithm) {
    case DigestAlgorithm::Sha256:
      SHA256_Update(&state_->sha256, bytes.data(), bytes.size());
      break;
    case DigestAlgorithm::Sha384:
      SHA384_Update(&state_->sha512, bytes.data(), bytes.size());
      break;
    case DigestAlgorithm::Sha512:
      SHA512_Update(&state_->sha512, bytes.data(), bytes.size());
      break;
  }
}

std::string DocumentHasher::finish() {
  std::string digest(digest_size(state_->algorithm), '\0');
  auto* out = reinterpret_cast<unsigned char*>(digest.data());
  switch (state_->algorithm) {
    case DigestAlgorithm::Sha256:
      SHA256_Final(out, &state_->sha256);
      break;
    case DigestAlgorithm::Sha384:
      SHA384_Final(out, &state_->sha512);
      break;
    case DigestAlgorithm::Sha512:
      SHA512_Final(out, &state_->sha512);
      break;
  }
  return digest;
}

bool is_dotted_oid(std::string_view text) {
  if (text.empty() || text.size() > 1000) return false;
  for (const char c : text) {
    if ((c < '0' || c > '9') && c != '.') return false;
  }
  const Owned<ASN1_OBJECT, ASN1_OBJECT_free> object(OBJ_txt2obj(std::string(text).c_str(), 1));
  ERR_clear_error();
  // Read back the same: no leading zeros, no empty arcs.
  return object && object_text(object.get(), true) == text;
}

std::expected<TimeStampQuery, QueryFailure> read_time_stamp_query(std::string_view der) {
  prepare_libcrypto();
  if (der.size() > INT_MAX) return refuse(FailureInfo::BadDataFormat, "the request is too large");
  ERR_clear_error();
  const unsigned char* p = bytes_of(der);
  Owned<TS_REQ, TS_REQ_free> request(d2i_TS_REQ(nullptr, &p, static_cast<long>(der.size())));
  ERR_clear_error();
  if (!request) return refuse(FailureInfo::BadDataFormat, "the request is not a DER TimeStampReq");
  if (p != bytes_of(der) + der.size()) return refuse(FailureInfo::BadDataFormat, "the request has bytes after its end");
  // libcrypto reads BER too; the one DER form re-encodes to the same bytes.
  // Bouncy Castle's clients write certReq FALSE, the default DER leaves out:
  // that alone is let through (the token repeats the request's values, never
  // its bytes).
  const std::string again = der_of(request.get(), i2d_TS_REQ);
  if ((again != der && (TS_REQ_get_cert_req(request.get()) != 0 || again != without_false_cert_req(der))) ||
      holds_what_der_forbids(der)) {
    return refuse(FailureInfo::BadDataFormat, "the request is not in DER (BER or a value written longer than needed)");
  }
  if (TS_REQ_get_version(request.get()) != 1) {
    return refuse(FailureInfo::BadRequest, "the request's version is not 1");
  }
  TS_MSG_IMPRINT* imprint = TS_REQ_get_msg_imprint(request.get());
  const ASN1_OBJECT* algorithm_object = nullptr;
  int parameter_type = 0;
  const void* parameter = nullptr;
  X509_ALGOR_get0(&algorithm_object, &parameter_type, &parameter, TS_MSG_IMPRINT_get_algo(imprint));
  const auto algorithm = algorithm_of(OBJ_obj2nid(algorithm_object));
  if (!algorithm) {
    return refuse(FailureInfo::BadAlg, "the message imprint's algorithm " + object_text(algorithm_object, false) +
                                           " is not accepted: SHA-256, SHA-384 or SHA-512");
  }
  if (parameter_type != V_ASN1_UNDEF && parameter_type != V_ASN1_NULL) {
    return refuse(FailureInfo::BadAlg, "the message imprint's algorithm has parameters");
  }
  const ASN1_OCTET_STRING* hashed = TS_MSG_IMPRINT_get_msg(imprint);
  const std::size_t size = static_cast<std::size_t>(ASN1_STRING_length(hashed));
  if (size != digest_size(*algorithm)) {
    return refuse(FailureInfo::BadDataFormat, "the message imprint is " + std::to_string(size) + " bytes, not the " +
                                                  std::to_string(digest_size(*algorithm)) + " of " +
                                                  std::string(name_of(*algorithm)));
  }
  TimeStampQuery query;
  query.algorithm = *algorithm;
  query.imprint.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(hashed)), size);
  query.imprint_der = der_of(imprint, i2d_TS_MSG_IMPRINT);
  if (const ASN1_OBJECT* policy = TS_REQ_get_policy_id(request.get())) query.policy = object_text(policy, true);
  if (const ASN1_INTEGER* nonce = TS_REQ_get_nonce(request.get())) {
    query.nonce = integer_content(nonce);
    if (query.nonce->size() > kLongestNonce) {
      return refuse(FailureInfo::BadRequest, "the nonce is longer than " + std::to_string(kLongestNonce) + " bytes");
    }
  }
  query.cert_req = TS_REQ_get_cert_req(request.get()) != 0;
  query.has_extensions = TS_REQ_get_ext_count(request.get()) > 0;
  query.der = std::string(der);
  return query;
}

std::expected<TimeStampQuery, CryptoError> make_query(DigestAlgorithm algorithm, std::string_view digest,
                                                      bool cert_req) {
  prepare_libcrypto();
  unsigned char random[8];
  if (!random_bytes(random, sizeof random)) return std::unexpected(crypto_failure("drawing a nonce"));
  std::uint64_t nonce = 0;
  for (const unsigned char byte : random) nonce = nonce << 8 | byte;
  // Written here rather than through TS_REQ and read back, which cost a
  // bridge's token a fifth of its time; the tests read it with libcrypto.
  TimeStampQuery query;
  query.algorithm = algorithm;
  query.imprint = std::string(digest);
  std::string identifier = der_of(OBJ_nid2obj(nid_of(algorithm)), i2d_ASN1_OBJECT);
  identifier.append("\x05\x00", 2);  // NULL parameters
  query.imprint_der = der::tlv(der::kSequence, identifier);
  der::append(query.imprint_der, der::kOctetString, digest);
  query.imprint_der = der::tlv(der::kSequence, query.imprint_der);
  // The shortest INTEGER for the bits drawn, as `openssl ts -query` writes it.
  query.nonce = der::unsigned_content(nonce);
  query.cert_req = cert_req;
  std::string request;
  der::append(request, der::kInteger, std::string_view("\x01", 1));
  request += query.imprint_der;
  der::append(request, der::kInteger, *query.nonce);
  if (cert_req) request.append("\x01\x01\xff", 3);  // certReq TRUE; FALSE is the default, left out
  query.der = der::tlv(der::kSequence, request);
  return query;
}

std::expected<std::string, CryptoError> make_time_stamp_query(DigestAlgorithm algorithm, std::string_view digest,
                                                              bool cert_req) {
  auto query = make_query(algorithm, digest, cert_req);
  if (!query) return std::unexpected(query.error());
  return std::move(query->der);
}

TsaSerial TsaSerial::from_uint64(std::uint64_t value) { return TsaSerial(std::to_string(value)); }

std::expected<TsaSerial, std::string> TsaSerial::from_decimal(std::string_view digits) {
  if (digits.empty()) return std::unexpected("a serial number is decimal digits; this one is empty");
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::unexpected("a serial number is decimal digits only");
  }
  if (digits.size() > 1 && digits[0] == '0') return std::unexpected("a serial number has no leading zero");
  // 2^160 - 1 has 49 digits; compare as numbers of equal length.
  constexpr std::string_view kLargest = "1461501637330902918203684832716283019655932542975";
  if (digits.size() > kLargest.size() || (digits.size() == kLargest.size() && digits > kLargest)) {
    return std::unexpected("a serial number has at most 160 bits");
  }
  return TsaSerial(std::string(digits));
}

std::expected<TsaSerial, CryptoError> TsaSerial::random() {
  prepare_libcrypto();
  unsigned char bytes[16];
  if (!random_bytes(bytes, sizeof bytes)) return std::unexpected(crypto_failure("drawing a serial number"));
  bytes[0] &= 0x7F;
  Owned<BIGNUM, BN_free> value(BN_bin2bn(bytes, sizeof bytes, nullptr));
  char* text = value ? BN_bn2dec(value.get()) : nullptr;
  if (text == nullptr) throw std::bad_alloc();
  TsaSerial serial{std::string(text)};
  OPENSSL_free(text);
  return serial;
}

}  // namespace attest
