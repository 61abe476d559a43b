// A kept token: d2i_PKCS7 and PKCS7_to_TS_TST_INFO for what it states,
// PKCS7_verify without a chain (PKCS7_NOVERIFY) for its signature.
#include "attest/kept_time_stamps.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pkcs7.h>
#include <openssl/ts.h>

#include <climits>
#include <memory>

namespace attest {
namespace {

template <class T, void (*Free)(T*)>
struct Freer {
  void operator()(T* p) const { Free(p); }
};
template <class T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, Freer<T, Free>>;

// OPENSSL_free is a macro, so it needs a real function around it to be a template argument of
// Owned.
void free_text(char* p) { OPENSSL_free(p); }

// "YYYYMMDDHHMMSS[.f...]Z" as milliseconds since 1970; -1 when it is not that.
std::int64_t unix_ms_of(const ASN1_GENERALIZEDTIME* time) {
  Owned<ASN1_TIME, ASN1_TIME_free> epoch(ASN1_TIME_set(nullptr, 0));
  int days = 0, seconds = 0;
  if (!epoch) throw std::bad_alloc();
  // Null is caught first because ASN1_TIME_diff takes a null time as the current one. It counts
  // whole seconds only, so the fraction is read from the text below.
  if (time == nullptr || ASN1_TIME_diff(&days, &seconds, epoch.get(), time) != 1) return -1;
  const std::string text(reinterpret_cast<const char*>(ASN1_STRING_get0_data(time)),
                         static_cast<std::size_t>(ASN1_STRING_length(time)));
  std::int64_t ms = 0;
  // Fourteen digits and the point put the fraction at index 15. Three digits count: ".5" becomes
  // 5, then 500, and ".1239" becomes 123.
  if (text.size() > 15 && text[14] == '.') {
    int digits = 0;
    for (std::size_t i = 15; i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 3; ++i, ++digits) {
      ms = ms * 10 + (text[i] - '0');
    }
    for (; digits < 3; ++digits) ms *= 10;
  }
  // 19700102000001.5Z is one day, one second and 500 ms, so 86401500. A time before 1970 comes out
  // negative, and the caller refuses it just as it does -1.
  return (static_cast<std::int64_t>(days) * 86400 + seconds) * 1000 + ms;
}

std::unexpected<std::string> refused(std::string reason) {
  ERR_clear_error();
  return std::unexpected(std::move(reason));
}

}  // namespace

std::expected<KeptTimeStamp, std::string> read_kept_time_stamp(std::string_view token_der) {
  ERR_clear_error();
  if (token_der.empty() || token_der.size() > LONG_MAX) return refused("is not a time-stamp token");
  const auto* p = reinterpret_cast<const unsigned char*>(token_der.data());
  Owned<PKCS7, PKCS7_free> token(d2i_PKCS7(nullptr, &p, static_cast<long>(token_der.size())));
  // d2i_PKCS7 moves p past what it decoded, so trailing bytes leave p short of the end.
  if (!token || p != reinterpret_cast<const unsigned char*>(token_der.data()) + token_der.size()) {
    return refused("is not a time-stamp token");
  }
  Owned<TS_TST_INFO, TS_TST_INFO_free> info(PKCS7_to_TS_TST_INFO(token.get()));
  if (!info) return refused("is not a time-stamp token");
  // The signed content is inside the token, so no data is passed in. With the chain skipped,
  // success ties the signature to a certificate in the token but does not establish who issued
  // that certificate.
  if (PKCS7_verify(token.get(), nullptr, nullptr, nullptr, nullptr, PKCS7_NOVERIFY) != 1) {
    return refused("is not signed by the certificate it carries");
  }
  KeptTimeStamp kept;
  // The serial is kept as decimal text because it can be wider than any machine integer.
  Owned<BIGNUM, BN_free> serial(ASN1_INTEGER_to_BN(TS_TST_INFO_get_serial(info.get()), nullptr));
  if (!serial) return refused("states no serial");
  Owned<char, free_text> decimal(BN_bn2dec(serial.get()));
  if (!decimal) throw std::bad_alloc();
  kept.serial = decimal.get();
  kept.gen_time_unix_ms = unix_ms_of(TS_TST_INFO_get_time(info.get()));
  if (kept.gen_time_unix_ms < 0) return refused("states no time");
  ERR_clear_error();
  return kept;
}

std::expected<std::string, std::string> kept_token_of(std::string_view der) {
  ERR_clear_error();
  if (der.empty() || der.size() > LONG_MAX) return refused("is not a time-stamp reply or token");
  const auto* begin = reinterpret_cast<const unsigned char*>(der.data());
  const auto* end = begin + der.size();
  const unsigned char* p = begin;
  Owned<TS_RESP, TS_RESP_free> response(d2i_TS_RESP(nullptr, &p, static_cast<long>(der.size())));
  if (response && p == end) {
    // The token still belongs to the response, so it is not put in an Owned.
    PKCS7* token = TS_RESP_get_token(response.get());
    if (token == nullptr) return refused("is a time-stamp reply that holds no token");
    const int length = i2d_PKCS7(token, nullptr);
    if (length <= 0) return refused("is not a time-stamp reply or token");
    std::string out(static_cast<std::size_t>(length), '\0');
    // i2d_PKCS7 advances the pointer it is given, hence a separate q.
    auto* q = reinterpret_cast<unsigned char*>(out.data());
    i2d_PKCS7(token, &q);
    ERR_clear_error();
    return out;
  }
  // Not a reply, so the input is tried again from its start as a bare token, which is returned
  // byte for byte rather than re-encoded.
  ERR_clear_error();
  p = begin;
  Owned<PKCS7, PKCS7_free> token(d2i_PKCS7(nullptr, &p, static_cast<long>(der.size())));
  if (!token || p != end) return refused("is not a time-stamp reply or token");
  ERR_clear_error();
  return std::string(der);
}

}  // namespace attest
