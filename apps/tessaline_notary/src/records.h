// Seals, tokens and bundles as stored JSON records: one compact line, members
// in byte order, every field of the record plus "kind" ("seal",
// "timestamp_token", "evidence_bundle"). The layout of a stored record lives
// here and nowhere else.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "jsonline/value.h"
#include "orsellan/error.h"
#include "orsellan/evidence_bundle.h"

namespace tessaline {

using Record = std::variant<orsellan::NotarySignature, orsellan::TimestampToken, orsellan::EvidenceBundle>;

jsonline::Value record_json(const orsellan::NotarySignature& seal);
jsonline::Value record_json(const orsellan::TimestampToken& token);
jsonline::Value record_json(const orsellan::EvidenceBundle& bundle);

// Reads a stored record; errors name the source and the member at fault.
orsellan::Result<Record> parse_record(std::string_view text, std::string_view source);

}  // namespace tessaline
