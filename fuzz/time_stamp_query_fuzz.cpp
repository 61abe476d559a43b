// Any bytes as a time-stamp request: the reader never crashes or reads out
// of bounds; what it accepts is DER that libcrypto reads the same way; and
// the answer agrees with it: a request read and passing the authority's
// check is granted with a token the library's verifier accepts for that
// request, and any other is refused with the reader's failure, without a
// serial being taken.
#include <openssl/ts.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "attest/certificates.h"
#include "attest/keys.h"
#include "attest/timestamps.h"

namespace {

constexpr std::int64_t kNow = 1797422400;  // 2026-12-16T12:00:00Z

struct Authority {
  attest::TsaIdentity identity;
  std::string certificate;
};

Authority make_authority() {
  const auto pair = attest::generate_key_pair();
  if (!pair) std::abort();
  auto certificate = attest::make_self_signed_tsa_certificate(pair->private_pem, "CN=Fuzz TSA", kNow, 1);
  if (!certificate) std::abort();
  auto identity = attest::TsaIdentity::load(pair->private_pem, *certificate, kNow);
  if (!identity) std::abort();
  return {std::move(*identity), std::move(*certificate)};
}

void check_as_libcrypto_reads_it(std::string_view input, const attest::TimeStampQuery& query) {
  if (query.der != input || query.imprint.size() != attest::digest_size(query.algorithm) ||
      (query.nonce && query.nonce->size() > 64)) {
    std::abort();
  }
  const auto* p = reinterpret_cast<const unsigned char*>(input.data());
  TS_REQ* request = d2i_TS_REQ(nullptr, &p, static_cast<long>(input.size()));
  if (request == nullptr || TS_REQ_get_version(request) != 1 ||
      (TS_REQ_get_cert_req(request) != 0) != query.cert_req ||
      (TS_REQ_get_policy_id(request) != nullptr) != query.policy.has_value() ||
      (TS_REQ_get_nonce(request) != nullptr) != query.nonce.has_value()) {
    std::abort();
  }
  TS_REQ_free(request);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Authority authority = make_authority();
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const attest::TsaSettings settings;

  const auto query = attest::read_time_stamp_query(input);
  std::optional<attest::QueryFailure> expected_failure;
  if (query) {
    check_as_libcrypto_reads_it(input, *query);
    expected_failure = authority.identity.check(*query, settings);
  } else {
    expected_failure = query.error();
  }

  int taken = 0;
  const auto answered = attest::answer(authority.identity, input, settings,
                                       [&]() -> std::expected<attest::Issue, attest::QueryFailure> {
                                         ++taken;
                                         return attest::Issue{attest::TsaSerial::from_uint64(7), kNow * 1000 + 1};
                                       });
  if (!answered) std::abort();
  if (expected_failure) {
    if (!answered->failure || answered->failure->info != expected_failure->info || taken != 0) std::abort();
    return 0;
  }
  if (answered->failure || taken != 1) std::abort();
  const auto verified = attest::verify_time_stamp(
      answered->response, {.roots_pem = authority.certificate, .query_der = std::string(input)});
  if (!verified || verified->serial != "7" || verified->gen_time != "2026-12-16T12:00:00.001Z") std::abort();
  return 0;
}
