// Any bytes: the PEM and DER key reader never crashes or reads out of bounds,
// and whatever it accepts its writer writes back in a form it reads as the
// same thing. DER is read strictly, so an accepted public key or signature is
// the one encoding of its value: written back, it is the input byte for byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "attest/der.h"

namespace {

using namespace attest::der;

void check_pem(std::string_view input) {
  const auto block = read_pem(input);
  if (!block) return;
  const auto again = read_pem(write_pem(block->label, block->der));
  if (!again || again->label != block->label || again->der != block->der) std::abort();
}

void check_der(std::string_view input) {
  if (const auto key = read_private_key(input); key && key->public_point) {
    const auto again = read_private_key(write_private_key(key->d, *key->public_point));
    if (!again || again->d != key->d || again->public_point != key->public_point) std::abort();
  }
  if (const auto point = read_public_key(input); point && write_public_key(*point) != input) std::abort();
  if (const auto signature = read_signature(input); signature && write_signature(*signature) != input) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  check_pem(input);
  check_der(input);
  // The DER inside a PEM block, as a key file holds it.
  if (const auto block = read_pem(input)) check_der(block->der);
  return 0;
}
