// Support shared by the front end's unit tests: engine records with fields
// that are easy to spot in a layout, a record's JSON line, and a text with
// one piece replaced. Not part of the program.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "jsonline/writer.h"
#include "orsellan/clock.h"
#include "orsellan/notary.h"
#include "orsellan/timestamp_authority.h"
#include "records/records.h"

namespace tessaline {

// A seal of hashes 'a'…a and 'b'…b; the signer and time vary with what a
// test needs to show (escaping, the largest time).
inline orsellan::Seal sample_seal(std::string signer, orsellan::EpochSeconds signed_at) {
  return {std::string(64, 'a'), std::move(signer), std::string(64, 'b'), "NOTARY-AAAAAAAA-BBBBBBBB", signed_at};
}

// Token 100001 at second 9, of hashes 'c'…c and 'd'…d.
inline orsellan::TimestampToken sample_token() {
  return {std::string(64, 'c'), "Authority", std::string(64, 'd'), 100001, 9};
}

// A record as the commands print it with --json, without the line feed.
inline std::string json_line(const auto& record) { return jsonline::to_string(record_json(record)); }

// `text` with the first `from` in it replaced by `to`; throws std::out_of_range
// when `from` is not there.
inline std::string replaced(std::string text, std::string_view from, std::string_view to) {
  return text.replace(text.find(from), from.size(), to);
}

}  // namespace tessaline
