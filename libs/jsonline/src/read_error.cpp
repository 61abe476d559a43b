/*
 * Formats a read fault as its description, then line and column.
 */
#include "jsonline/reader.h"

namespace jsonline {

std::string describe(const ReadError& error) {
  return error.description + " at line " + std::to_string(error.line) + " column " + std::to_string(error.column);
}

}  // namespace jsonline
