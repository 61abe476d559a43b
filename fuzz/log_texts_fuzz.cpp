// Any bytes as the texts of the log that come from outside: a proof, a
// consistency proof, a checkpoint and a signed note. The readers never crash
// or read out of bounds, are strict (what one accepts, its writer writes back
// byte for byte), and a proof they accept goes to the verifiers, which
// never crash on any sizes or hashes either.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "attest/notes.h"
#include "tlog/merkle.h"
#include "tlog/text_formats.h"

namespace {

// The key of the seeds' checkpoints, so that the fuzzer starts from notes
// that open.
const attest::NoteVerifier& verifier() {
  static const auto* made = [] {
    auto key = attest::NoteVerifier::from_text(
        "example.com/log+7ab13aab+AT22oAdjeKNYsAvzTpGP32e7aYKugRRJul3HXaRJMN8N");
    if (!key) std::abort();
    return new attest::NoteVerifier(std::move(*key));
  }();
  return *made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto proof = tlog::parse_proof(input)) {
    const std::string again = tlog::proof_text(proof->index, proof->proof, proof->signed_checkpoint,
                                               proof->extra ? std::optional<std::string_view>(*proof->extra)
                                                            : std::nullopt);
    if (again != input) std::abort();
    (void)tlog::verify_inclusion(proof->index, proof->index + proof->proof.size() + 1, tlog::leaf_hash(input),
                                 proof->proof, tlog::empty_root());
  }
  if (auto consistency = tlog::parse_consistency_proof(input)) {
    if (tlog::consistency_proof_text(consistency->old_size, consistency->new_size, consistency->proof) != input) {
      std::abort();
    }
    (void)tlog::verify_consistency(consistency->old_size, consistency->new_size, tlog::empty_root(),
                                   tlog::empty_root(), consistency->proof);
  }
  if (auto checkpoint = tlog::parse_checkpoint(input); checkpoint && checkpoint->extensions.empty()) {
    if (tlog::checkpoint_text(checkpoint->origin, checkpoint->size, checkpoint->root) != input) std::abort();
  }
  if (auto text = attest::open_note(input, verifier())) {
    if (!input.starts_with(*text)) std::abort();
  }
  return 0;
}
