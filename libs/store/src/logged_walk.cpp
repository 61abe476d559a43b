// Walk::Logged's statement, from the table of the kinds of record.
#include "logged_walk.h"

#include <cstddef>
#include <string_view>
#include <vector>

namespace store {
namespace {

// One column of the combined result; its place in the table, not its name, decides where a reader
// finds it.
struct Column {
  std::string_view name;  // "der" is the dialect's
  // Read only for the cast on a null, so a wrong type here shows up only where the dialect asks
  // for typed nulls.
  std::string_view type;  // bigint or text
};

// One SELECT of the union. The proposals table backs two kinds, so an executed proposal gives two
// rows: one placed by leaf, one by executed_leaf.
struct Kind {
  std::string_view table, leaf;
  bool executed_only;
  std::vector<Column> columns;
};

// In the order of backend.h's kinds, 0 to 6; their columns follow one
// another from column 2 on.
const std::vector<Kind>& kinds() {
  static const std::vector<Kind> table = {
      {"tokens", "leaf", false,
       {{"serial", "bigint"}, {"epoch", "bigint"}, {"payload_hash", "text"}, {"authority", "text"},
        {"signature", "text"}}},
      {"standard_tokens", "leaf", false, {{"serial", "bigint"}, {"gen_time_ms", "bigint"}, {"der", "text"}}},
      {"seals", "leaf", false,
       {{"seal_id", "text"}, {"document_hash", "text"}, {"signature_hex", "text"}, {"signer_identity", "text"},
        {"signed_at", "bigint"}}},
      {"proposals", "leaf", false,
       {{"id", "text"}, {"title", "text"}, {"destination", "text"}, {"amount", "bigint"},
        {"required_approvals", "bigint"}, {"total_signers", "bigint"}}},
      {"approvals", "leaf", false,
       {{"proposal_id", "text"}, {"officer", "text"}, {"approval_digest", "text"}, {"approved_at", "bigint"}}},
      {"proposals", "executed_leaf", true, {{"id", "text"}}},
      {"ledger", "leaf", false,
       {{"sequence", "bigint"}, {"event", "text"}, {"account", "text"}, {"amount", "bigint"}, {"timestamp", "bigint"},
        {"previous_hash", "text"}, {"hash", "text"}}},
  };
  return table;
}

}  // namespace

// Builds one SELECT per kind, all equally wide as UNION ALL requires: the leaf, the kind's number,
// then every kind's columns in turn.
std::string logged_walk_sql(const LoggedWalkDialect& dialect) {
  std::vector<Column> all;
  for (const Kind& kind : kinds()) all.insert(all.end(), kind.columns.begin(), kind.columns.end());
  std::string sql;
  std::size_t first = 0;
  for (std::size_t k = 0; k < kinds().size(); ++k) {
    const Kind& kind = kinds()[k];
    if (k > 0) sql += " UNION ALL ";
    // The kind's index is written as a literal into column 1, so reordering the table renumbers
    // the kinds for whoever reads the rows.
    sql += "SELECT " + std::string(kind.leaf) + ", " + std::to_string(k);
    for (std::size_t c = 0; c < all.size(); ++c) {
      sql += ", ";
      // The kind's own columns fill the window starting at first. Tokens have 5 columns, so for
      // standard_tokens first is 5 and c = 5 to 7 are real, which are result columns 7 to 9.
      if (c >= first && c < first + kind.columns.size()) {
        const std::string_view name = all[c].name;
        sql += name == "der" ? std::string(dialect.der) : std::string(name);
      } else {
        sql += "NULL";
        if (dialect.typed_nulls) sql += "::" + std::string(all[c].type);
      }
    }
    sql += " FROM " + std::string(kind.table);
    if (kind.executed_only) sql += " WHERE " + std::string(dialect.executed);
    first += kind.columns.size();
  }
  // The sort covers the whole union and goes by position, since the leaf column has a different
  // name in the executed part.
  return sql + " ORDER BY 1 NULLS FIRST";
}

}  // namespace store
