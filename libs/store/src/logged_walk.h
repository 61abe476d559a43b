// The statement of Walk::Logged, made once for each backend from one table
// of the record tables and their columns: every record that is a leaf, in
// leaf order (rows without a leaf first), each kind's columns at the place
// backend.h gives them and every other column null.
#pragma once

#include <string>

namespace store {

struct LoggedWalkDialect {
  bool typed_nulls;         // PostgreSQL types each null, so that a UNION of many parts resolves
  const char* der;          // how a standard token's DER is selected
  const char* executed;     // the condition of an executed proposal
};

std::string logged_walk_sql(const LoggedWalkDialect& dialect);

}  // namespace store
