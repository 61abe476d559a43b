// TimeStampResp made by libcrypto's responder (TS_RESP_CTX and
// TS_RESP_create_response): granted tokens signed by the identity, and
// rejections. The serial and time reach it through its callbacks, so that a
// serial is taken only once the responder has accepted the request.
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/ts.h>

#include <climits>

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

// What the responder's callbacks share with the call that made them.
struct Exchange {
  const TakeIssue* take_issue = nullptr;
  std::optional<Issue> issue;
  std::optional<QueryFailure> refused;
};

void refuse(TS_RESP_CTX* context, Exchange& exchange, QueryFailure failure) {
  TS_RESP_CTX_set_status_info(context, TS_STATUS_REJECTION, failure.text.c_str());
  TS_RESP_CTX_add_failure_info(context, bit_of(failure.info));
  exchange.refused = std::move(failure);
}

// Called once the responder has accepted version, algorithm, imprint and
// policy, before it builds the token: the last moment to refuse without
// spending a serial. Returning null makes the responder answer with the
// status set here.
ASN1_INTEGER* take_serial(TS_RESP_CTX* context, void* data) {
  auto& exchange = *static_cast<Exchange*>(data);
  // The responder looks at extensions only after it took the serial.
  if (TS_REQ_get_ext_count(TS_RESP_CTX_get_request(context)) > 0) {
    refuse(context, exchange, {FailureInfo::UnacceptedExtension, "the request carries an extension; none is accepted"});
    return nullptr;
  }
  auto issue = (*exchange.take_issue)();
  if (!issue) {
    refuse(context, exchange, std::move(issue.error()));
    return nullptr;
  }
  // The responder takes whole seconds as a long, 32 bits on Windows: there
  // the last time it can stamp is 2038-01-19T03:14:07.999Z.
  if (issue->gen_time_unix_ms < 0 || issue->gen_time_unix_ms / 1000 > LONG_MAX) {
    refuse(context, exchange, {FailureInfo::TimeNotAvailable,
                               "the time is before 1970 or past the last one this build can stamp"});
    return nullptr;
  }
  exchange.issue = std::move(*issue);
  BIGNUM* value = nullptr;
  if (BN_dec2bn(&value, exchange.issue->serial.decimal().c_str()) == 0) return nullptr;
  ASN1_INTEGER* serial = BN_to_ASN1_INTEGER(value, nullptr);
  BN_free(value);
  return serial;
}

int issue_time(TS_RESP_CTX*, void* data, long* seconds, long* micros) {
  const auto& exchange = *static_cast<const Exchange*>(data);
  if (!exchange.issue) return 0;
  const std::int64_t ms = exchange.issue->gen_time_unix_ms;  // in range: take_serial saw to it
  *seconds = static_cast<long>(ms / 1000);
  *micros = static_cast<long>(ms % 1000) * 1000;
  return 1;
}

std::optional<QueryFailure> failure_in(TS_RESP* response) {
  const TS_STATUS_INFO* status = TS_RESP_get_status_info(response);
  const long code = ASN1_INTEGER_get(TS_STATUS_INFO_get0_status(status));
  if (code == TS_STATUS_GRANTED || code == TS_STATUS_GRANTED_WITH_MODS) return std::nullopt;
  QueryFailure failure{FailureInfo::SystemFailure, ""};
  if (const ASN1_BIT_STRING* bits = TS_STATUS_INFO_get0_failure_info(status)) {
    for (const auto& [info, bit] : kFailureBits) {
      if (ASN1_BIT_STRING_get_bit(bits, bit) != 0) {
        failure.info = info;
        break;
      }
    }
  }
  const auto* texts = TS_STATUS_INFO_get0_text(status);
  if (texts != nullptr && sk_ASN1_UTF8STRING_num(texts) > 0) {
    const ASN1_UTF8STRING* text = sk_ASN1_UTF8STRING_value(texts, 0);
    failure.text.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(text)),
                        static_cast<std::size_t>(ASN1_STRING_length(text)));
  }
  return failure;
}

using OwnedContext = Owned<TS_RESP_CTX, TS_RESP_CTX_free>;

// A responder that accepts version 1 SHA-2 requests under the policy.
std::expected<OwnedContext, CryptoError> responder(std::string_view policy_text) {
  prepare_libcrypto();
  OwnedContext context(TS_RESP_CTX_new());
  if (!context) throw std::bad_alloc();
  if (!is_dotted_oid(policy_text)) {
    return std::unexpected(CryptoError{"the time-stamp policy '" + std::string(policy_text) +
                                       "' is not a dotted object identifier"});
  }
  const Owned<ASN1_OBJECT, ASN1_OBJECT_free> policy(OBJ_txt2obj(std::string(policy_text).c_str(), 1));
  if (!policy || TS_RESP_CTX_set_def_policy(context.get(), policy.get()) != 1 ||
      TS_RESP_CTX_add_md(context.get(), EVP_sha256()) != 1 || TS_RESP_CTX_add_md(context.get(), EVP_sha384()) != 1 ||
      TS_RESP_CTX_add_md(context.get(), EVP_sha512()) != 1) {
    return std::unexpected(crypto_failure("setting up the time-stamp responder"));
  }
  return context;
}

std::expected<TimeStampAnswer, CryptoError> respond(TS_RESP_CTX* context, Exchange& exchange, std::string_view der) {
  TS_RESP_CTX_set_serial_cb(context, take_serial, &exchange);
  TS_RESP_CTX_set_time_cb(context, issue_time, &exchange);
  Owned<BIO, BIO_free_all> bio(BIO_new_mem_buf(der.data(), static_cast<int>(der.size())));
  if (!bio) throw std::bad_alloc();
  Owned<TS_RESP, TS_RESP_free> response(TS_RESP_create_response(context, bio.get()));
  if (!response) return std::unexpected(crypto_failure("making a time-stamp response"));
  // The responder queues errors for the refusals it answers with.
  ERR_clear_error();
  TimeStampAnswer answer;
  answer.response = der_of(response.get(), i2d_TS_RESP);
  if (answer.response.empty()) return std::unexpected(crypto_failure("encoding a time-stamp response"));
  answer.failure = failure_in(response.get());
  if (answer.failure) return answer;
  if (!exchange.issue) return std::unexpected(CryptoError{"the time-stamp responder granted without a serial"});
  answer.token = der_of(TS_RESP_get_token(response.get()), i2d_PKCS7);
  answer.serial = exchange.issue->serial.decimal();
  answer.gen_time_unix_ms = exchange.issue->gen_time_unix_ms;
  return answer;
}

std::expected<TimeStampAnswer, CryptoError> respond_as(const TsaIdentity& identity, const TimeStampQuery& query,
                                                       const TsaSettings& settings, const TakeIssue& take_issue) {
  auto context = responder(settings.policy);
  if (!context) return std::unexpected(context.error());
  if (settings.accuracy_millis > 999) {
    return std::unexpected(CryptoError{"the accuracy's milliseconds are " + std::to_string(settings.accuracy_millis) +
                                       ", more than 999"});
  }
  const auto& state = identity.state();
  TS_RESP_CTX* ctx = context->get();
  if (TS_RESP_CTX_set_signer_cert(ctx, state.certificate.get()) != 1 ||
      TS_RESP_CTX_set_signer_key(ctx, state.key.key.get()) != 1 ||
      TS_RESP_CTX_set_signer_digest(ctx, state.key.digest) != 1 ||
      TS_RESP_CTX_set_ess_cert_id_digest(ctx, EVP_sha256()) != 1 ||
      (sk_X509_num(state.intermediates.get()) > 0 && TS_RESP_CTX_set_certs(ctx, state.intermediates.get()) != 1) ||
      TS_RESP_CTX_set_clock_precision_digits(ctx, 3) != 1) {
    return std::unexpected(crypto_failure("setting up the time-stamp responder"));
  }
  if ((settings.accuracy_seconds != 0 || settings.accuracy_millis != 0) &&
      TS_RESP_CTX_set_accuracy(ctx, static_cast<int>(settings.accuracy_seconds),
                               static_cast<int>(settings.accuracy_millis), 0) != 1) {
    return std::unexpected(crypto_failure("setting the time-stamp accuracy"));
  }
  TS_RESP_CTX_add_flags(ctx, TS_TSA_NAME);
  Exchange exchange;
  exchange.take_issue = &take_issue;
  return respond(ctx, exchange, query.der);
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
  // The responder writes the status of a request it turns down from its
  // serial callback; a well-formed request of its own brings it there.
  auto context = responder(kDefaultTsaPolicy);
  if (!context) return std::unexpected(context.error());
  const auto request = make_time_stamp_query(DigestAlgorithm::Sha256, std::string(32, '\0'), false);
  if (!request) return std::unexpected(request.error());
  const TakeIssue refuse_all = [&]() -> std::expected<Issue, QueryFailure> {
    return std::unexpected(QueryFailure{info, std::string(text)});
  };
  Exchange exchange;
  exchange.take_issue = &refuse_all;
  auto answer = respond(context->get(), exchange, *request);
  if (!answer) return std::unexpected(answer.error());
  if (!answer->failure) return std::unexpected(CryptoError{"the time-stamp responder did not refuse"});
  return std::move(answer->response);
}

std::expected<TimeStampAnswer, CryptoError> answer(const TsaIdentity& identity, std::string_view request_der,
                                                   const TsaSettings& settings, const TakeIssue& take_issue) {
  auto query = read_time_stamp_query(request_der);
  std::optional<QueryFailure> failure;
  if (!query) {
    failure = std::move(query.error());
  } else {
    failure = identity.check(*query, settings);
  }
  if (!failure) return respond_as(identity, *query, settings, take_issue);
  auto response = rejection(failure->info, failure->text);
  if (!response) return std::unexpected(response.error());
  TimeStampAnswer refused;
  refused.response = std::move(*response);
  refused.failure = std::move(failure);
  return refused;
}

}  // namespace attest
