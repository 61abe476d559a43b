// Answers to time-stamp requests: the request read and checked, a serial and
// time taken only for one that is granted, the token made by the token
// writer; rejections made by libcrypto's responder (TS_RESP_CTX).
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/ts.h>

#include "token_writer.h"
#include "tsa_internal.h"

namespace attest {
namespace {

constexpr std::pair<FailureInfo, int> kFailureBits[] = {
    {FailureInfo::BadAlg, TS_INFO_BAD_ALG},
    {FailureInfo::BadRequest, TS_INFO_BAD_REQUEST},
    {FailureInfo::BadDataFormat, TS_INFO_BAD_DATA_FORMAT},
    {FailureInfo::TimeNotAvailable, TS_INFO_TIME_NOT_AVAILABLE},
    {FailureInfo::UnacceptedPolicy, TS_INFO_UNACCEPTED_POLICY},
    {FailureInfo::UnacceptedExtension, TS_INFO_UNACCEPTED_EXTENSION},
    {FailureInfo::AddInfoNotAvailable, TS_INFO_ADD_INFO_NOT_AVAILABLE},
    {FailureInfo::SystemFailure, TS_INFO_SYSTEM_FAILURE},
};

int bit_of(FailureInfo info) {
  for (const auto& [known, bit] : kFailureBits) {
    if (known == info) return bit;
  }
  return TS_INFO_SYSTEM_FAILURE;
}

using OwnedContext = Owned<TS_RESP_CTX, TS_RESP_CTX_free>;

// The refusal libcrypto's responder is to answer with.
struct Refusal {
  FailureInfo info;
  std::string text;
};

// Called once the responder has read a request, before it builds a token:
// returning null makes it answer with the status set here.
ASN1_INTEGER* refuse_serial(TS_RESP_CTX* context, void* data) {
  const auto& refusal = *static_cast<const Refusal*>(data);
  TS_RESP_CTX_set_status_info(context, TS_STATUS_REJECTION, refusal.text.c_str());
  TS_RESP_CTX_add_failure_info(context, bit_of(refusal.info));
  return nullptr;
}

bool is_rejection(TS_RESP* response) {
  return ASN1_INTEGER_get(TS_STATUS_INFO_get0_status(TS_RESP_get_status_info(response))) == TS_STATUS_REJECTION;
}

std::expected<TimeStampAnswer, CryptoError> refused(QueryFailure failure) {
  auto response = rejection(failure.info, failure.text);
  if (!response) return std::unexpected(response.error());
  TimeStampAnswer answer;
  answer.response = std::move(*response);
  answer.failure = std::move(failure);
  return answer;
}

// A writer of the identity's for one grant, given back when done. Writers
// are made on demand, so that loading an identity that never stamps costs no
// encoding, and kept for the next grants.
class LeasedWriter {
 public:
  static std::expected<LeasedWriter, CryptoError> take(const TsaIdentity::State& state) {
    {
      std::lock_guard lock(state.writers_mutex);
      if (!state.spare_writers.empty()) {
        LeasedWriter leased(state, std::move(state.spare_writers.back()));
        state.spare_writers.pop_back();
        return leased;
      }
    }
    auto made = TokenWriter::make(state);
    if (!made) return std::unexpected(made.error());
    return LeasedWriter(state, std::make_unique<TokenWriter>(std::move(*made)));
  }
  LeasedWriter(LeasedWriter&&) = default;
  ~LeasedWriter() {
    if (!writer_) return;
    std::lock_guard lock(state_->writers_mutex);
    state_->spare_writers.push_back(std::move(writer_));
  }
  TokenWriter* operator->() const { return writer_.get(); }

 private:
  LeasedWriter(const TsaIdentity::State& state, std::unique_ptr<TokenWriter> writer)
      : state_(&state), writer_(std::move(writer)) {}
  const TsaIdentity::State* state_;
  std::unique_ptr<TokenWriter> writer_;
};

// Whether every certificate of the chain is valid at the token's time: one
// out of date then (a long-running bridge or server outliving it) would make
// a token no one can verify.
bool chain_valid_at(const TsaIdentity::State& state, std::int64_t unix_ms) {
  const time_t at = static_cast<time_t>(unix_ms / 1000);
  const auto valid = [&](X509* certificate) {
    return ASN1_TIME_cmp_time_t(X509_get0_notBefore(certificate), at) <= 0 &&
           ASN1_TIME_cmp_time_t(X509_get0_notAfter(certificate), at) >= 0;
  };
  if (!valid(state.certificate.get())) return false;
  for (int i = 0; i < sk_X509_num(state.intermediates.get()); ++i) {
    if (!valid(sk_X509_value(state.intermediates.get(), i))) return false;
  }
  return true;
}

// 10000-01-01T00:00:00Z: GeneralizedTime has four digits of year.
constexpr std::int64_t kEndOfYear9999Ms = 253402300800000;

std::expected<TimeStampAnswer, CryptoError> respond_as(const TsaIdentity& identity, const TimeStampQuery& query,
                                                       const TsaSettings& settings, const TakeIssue& take_issue) {
  auto writer = LeasedWriter::take(identity.state());
  if (!writer) return std::unexpected(writer.error());
  // Settings that cannot be used are errors, found before a serial is taken.
  if (auto unusable = (*writer)->use(settings)) return std::unexpected(*unusable);
  if (auto failure = identity.check(query, settings)) return refused(std::move(*failure));
  auto issue = take_issue();
  if (!issue) return refused(std::move(issue.error()));
  if (issue->gen_time_unix_ms < 0 || issue->gen_time_unix_ms >= kEndOfYear9999Ms) {
    return refused({FailureInfo::TimeNotAvailable, "the time is before 1970 or past the last one this build can stamp"});
  }
  if (!chain_valid_at(identity.state(), issue->gen_time_unix_ms)) {
    return refused({FailureInfo::SystemFailure, "the authority's certificate chain is not valid at this time"});
  }
  return (*writer)->grant(query, *issue);
}

}  // namespace

std::optional<QueryFailure> TsaIdentity::check(const TimeStampQuery& query, const TsaSettings& settings) const {
  if (query.policy && *query.policy != settings.policy) {
    return QueryFailure{FailureInfo::UnacceptedPolicy,
                        "the request asks for policy " + *query.policy + "; this authority stamps under " +
                            settings.policy};
  }
  if (query.has_extensions) {
    return QueryFailure{FailureInfo::UnacceptedExtension, "the request carries an extension; none is accepted"};
  }
  return std::nullopt;
}

std::expected<TimeStampAnswer, CryptoError> TsaIdentity::grant(const TimeStampQuery& query, const TsaSerial& serial,
                                                               std::int64_t gen_time_unix_ms,
                                                               const TsaSettings& settings) const {
  const TakeIssue fixed = [&]() -> std::expected<Issue, QueryFailure> { return Issue{serial, gen_time_unix_ms}; };
  return respond_as(*this, query, settings, fixed);
}

std::expected<std::string, CryptoError> rejection(FailureInfo info, std::string_view text) {
  // libcrypto writes a rejection's status from the responder's serial
  // callback; a well-formed request of its own brings it there.
  prepare_libcrypto();
  OwnedContext context(TS_RESP_CTX_new());
  if (!context) throw std::bad_alloc();
  const Owned<ASN1_OBJECT, ASN1_OBJECT_free> policy(OBJ_txt2obj(std::string(kDefaultTsaPolicy).c_str(), 1));
  if (!policy || TS_RESP_CTX_set_def_policy(context.get(), policy.get()) != 1 ||
      TS_RESP_CTX_add_md(context.get(), EVP_sha256()) != 1) {
    return std::unexpected(crypto_failure("setting up the time-stamp responder"));
  }
  const auto request = make_time_stamp_query(DigestAlgorithm::Sha256, std::string(32, '\0'), false);
  if (!request) return std::unexpected(request.error());
  Refusal refusal{info, std::string(text)};
  TS_RESP_CTX_set_serial_cb(context.get(), refuse_serial, &refusal);
  Owned<BIO, BIO_free_all> bio(BIO_new_mem_buf(request->data(), static_cast<int>(request->size())));
  if (!bio) throw std::bad_alloc();
  Owned<TS_RESP, TS_RESP_free> response(TS_RESP_create_response(context.get(), bio.get()));
  // The responder queues errors for the refusals it answers with.
  ERR_clear_error();
  if (!response) return std::unexpected(crypto_failure("making a time-stamp response"));
  if (!is_rejection(response.get())) return std::unexpected(CryptoError{"the time-stamp responder did not refuse"});
  std::string der = der_of(response.get(), i2d_TS_RESP);
  if (der.empty()) return std::unexpected(crypto_failure("encoding a time-stamp response"));
  return der;
}

std::expected<TimeStampAnswer, CryptoError> answer(const TsaIdentity& identity, std::string_view request_der,
                                                   const TsaSettings& settings, const TakeIssue& take_issue) {
  return answer(identity, read_time_stamp_query(request_der), settings, take_issue);
}

std::expected<TimeStampAnswer, CryptoError> answer(const TsaIdentity& identity, const ReadQuery& query,
                                                   const TsaSettings& settings, const TakeIssue& take_issue) {
  if (!query) return refused(query.error());
  return respond_as(identity, *query, settings, take_issue);
}

}  // namespace attest
