/*
 * Runs one tools/call request from the tool's name to the finished answer. The name is looked up
 * first, then the arguments are checked, and only a call that passes both reaches the issuer or
 * the verifier, so a refused call uses up no serial. Misuse of a tool is answered as a successful
 * response whose result is a tool error, while a failure to issue becomes a JSON-RPC error.
 * Nothing is committed here: the answers are only appended to the output, and the caller must
 * commit the issuer before writing them.
 */
#include "bridge/bridge_tools.h"

#include <limits>
#include <optional>
#include <type_traits>

#include "bridge/bridge_answers.h"
#include "jsonline/writer.h"
#include "records/records.h"

namespace tessaline {
namespace {

// A tool the bridge offers: the standard token's only with an authority.
std::optional<Tool> find_tool(std::string_view name, bool standard_tokens) {
  // Without an authority the standard token's tool is passed over even when its name matches, so
  // the caller gets the same answer as for a name that does not exist.
  for (Tool tool : kTools) {
    if (tool_name(tool) == name && (tool != Tool::StandardTimestamp || standard_tokens)) return tool;
  }
  return std::nullopt;
}

// Whatever is neither document nor payload falls through to the record, so a tool argument with a
// new name needs its own branch here, or it would be checked against the record's value.
const ToolArgumentValue& value_of(const BridgeRequest& r, std::string_view argument) {
  if (argument == "document") return r.document_argument;
  if (argument == "payload") return r.payload_argument;
  return r.record_argument;
}

bool takes(Tool tool, std::string_view argument) {
  for (const ToolArgument& a : tool_arguments(tool)) {
    if (a.name == argument) return true;
  }
  return false;
}

// The first argument, in the order given, that the tool does not take.
std::optional<std::string> unknown_argument_of(Tool tool, const BridgeRequest& r, std::size_t threshold) {
  // Starts at the largest value so that whichever argument is met first becomes the earliest so
  // far. For a tool that takes only a document, an unknown "foo" at order 3 and a record at order
  // 1 give the record as the problem, since 1 < 3.
  std::size_t first = std::numeric_limits<std::size_t>::max();
  std::optional<std::string> problem;
  if (r.has_unknown_argument) {
    first = r.unknown_order;
    problem = r.unknown_argument_long ? unknown_argument_too_long(tool, threshold)
                                      : unknown_argument(tool, r.unknown_argument);
  }
  for (std::string_view known : {"document", "payload", "record"}) {
    const ToolArgumentValue& v = value_of(r, known);
    if (v.kind != ArgumentKind::Absent && !takes(tool, known) && v.order < first) {
      first = v.order;
      problem = unknown_argument(tool, known);
    }
  }
  return problem;
}

// What is wrong with the call's arguments, or nothing.
std::optional<std::string> argument_problem(Tool tool, const BridgeRequest& r, std::size_t threshold) {
  // The order decides which problem is reported when there are several: a wrong container first,
  // then an argument the tool does not take, then a missing or mistyped one.
  if (r.arguments == ArgumentKind::Other) return arguments_not_an_object(tool);
  if (auto unknown = unknown_argument_of(tool, r, threshold)) return unknown;
  for (const ToolArgument& a : tool_arguments(tool)) {
    const ArgumentKind kind = value_of(r, a.name).kind;
    if (kind == ArgumentKind::Absent) return missing_argument(tool, a);
    if (kind != (a.object ? ArgumentKind::Object : ArgumentKind::String)) return argument_of_wrong_type(tool, a);
  }
  // Comes after the loop, so the size is complained of only once the record is known to be an
  // object.
  if (takes(tool, "record") && r.record_too_large) return record_too_large(tool, threshold);
  return std::nullopt;
}

void write_tool_error_answer(std::string_view id, std::string_view message, std::string& out) {
  write_success(id, out, [&](std::string& o) { write_tool_error(message, o); });
}

// A record made for the call, or -32603 when nothing could be issued.
template <class Record>
void write_record(std::string_view id, const orsellan::Result<Record>& made, std::string& out) {
  if (!made) {
    write_internal_error(id, made.error().message, out);
    return;
  }
  const std::string record = jsonline::to_string(record_json(*made));
  write_success(id, out, [&](std::string& o) { write_tool_result(record, o); });
}

// A tool's record, made afresh: its answer is the whole record.
template <class Record>
orsellan::Result<Record> issued(BridgeIssuer& issuer, const orsellan::HexDigest& digest) {
  // The call leaves out the Attest argument. Its default, WhenKeyGiven, is declared only on
  // BridgeIssuer and applies because the call goes through that type.
  Record record;
  orsellan::Result<void> made;
  if constexpr (std::is_same_v<Record, SealRecord>) {
    made = issuer.seal(digest, record);
  } else {
    made = issuer.stamp(digest, record);
  }
  if (!made) return std::unexpected(made.error());
  return record;
}

// A bundle is attested as a whole, not part by part; with an authority that
// has a certificate it carries a standard token too.
orsellan::Result<BundleRecord> make_bundle(BridgeIssuer& issuer, const orsellan::HexDigest& digest) {
  // The parts are made in a fixed order and the first failure ends the bundle. The token and the
  // standard token draw on one sequence of serials, so a token with serial 100001 is followed by a
  // standard token with 100002.
  SealRecord seal;
  if (auto made = issuer.seal(digest, seal, Attest::Never); !made) return std::unexpected(made.error());
  TokenRecord token;
  if (auto made = issuer.stamp(digest, token, Attest::Never); !made) return std::unexpected(made.error());
  std::optional<std::string> standard;
  // standard_stamp() may be called only when this holds; otherwise the bundle is made without a
  // standard token.
  if (issuer.makes_standard_tokens()) {
    auto answer = issuer.standard_stamp(digest);
    if (!answer) return std::unexpected(answer.error());
    standard = std::move(answer->token);
  }
  // Only the fields are moved out, so the key ids can still be read from both records: the
  // notary's from the seal, the authority's from the token. The signing key withheld from the
  // parts is used here, once for the whole.
  return issue_record(orsellan::EvidenceBundle{std::move(seal.fields), std::move(token.fields), true},
                      KeyIds{seal.key_ids.notary, token.key_ids.authority}, issuer.signing_key(),
                      std::move(standard));
}

void write_standard(std::string_view id, const orsellan::Result<attest::TimeStampAnswer>& made, std::string& out) {
  if (!made) {
    write_internal_error(id, made.error().message, out);
    return;
  }
  std::string result;
  write_standard_token(*made, result);
  write_success(id, out, [&](std::string& o) { write_tool_result(result, o); });
}

void verify(std::string_view id, const BridgeRequest& r, const Verifier& verifier, std::string& out) {
  // A record that cannot be parsed is the caller's mistake and becomes a tool error, not a
  // verdict.
  const auto record = parse_record(r.record, kRecordArgumentSource);
  if (!record) {
    write_tool_error_answer(id, unreadable_record(Tool::Verify, record.error().message), out);
    return;
  }
  std::string verdict;
  // The verdict goes out as an ordinary result whether or not the record passed the checks.
  write_verdict(verifier.check(record->record, orsellan::hex_lower(r.document_argument.digest)), verdict);
  write_success(id, out, [&](std::string& o) { write_tool_result(verdict, o); });
}

}  // namespace

void answer_tool_call(const BridgeRequest& r, std::string_view id, BridgeIssuer& issuer, const Verifier& verifier,
                      std::size_t threshold, std::string& out) {
  // Must precede the lookup, because a name over the threshold was not kept and could not be
  // compared.
  if (r.tool_name_long) {
    write_tool_name_too_long(id, threshold, out);
    return;
  }
  const std::string_view name = r.tool_name_present ? std::string_view(r.tool_name) : std::string_view();
  const std::optional<Tool> tool = find_tool(name, issuer.makes_standard_tokens());
  if (!tool) {
    write_unknown_tool(id, name, out);
    return;
  }
  // Past this point the tool's arguments are present and of the right kind, so the digests taken
  // below belong to text the caller gave.
  if (const auto problem = argument_problem(*tool, r, threshold)) {
    write_tool_error_answer(id, *problem, out);
    return;
  }
  const auto digest_of = [](const ToolArgumentValue& v) { return orsellan::hex_lower(v.digest); };
  // There is no default case, so a compiler can warn about a tool left out; such a tool would get
  // no answer at all.
  switch (*tool) {
    case Tool::Sign: write_record(id, issued<SealRecord>(issuer, digest_of(r.document_argument)), out); break;
    case Tool::Timestamp: write_record(id, issued<TokenRecord>(issuer, digest_of(r.payload_argument)), out); break;
    case Tool::StandardTimestamp: write_standard(id, issuer.standard_stamp(digest_of(r.payload_argument)), out); break;
    case Tool::Bundle: write_record(id, make_bundle(issuer, digest_of(r.document_argument)), out); break;
    case Tool::Verify: verify(id, r, verifier, out); break;
  }
}

}  // namespace tessaline
