// A compact JSON writer: no spaces, object members in ascending byte order of
// their names, only '"', '\' and U+0000..U+001F escaped (\b \t \n \f \r, else
// \u00xx in lower case), integers in decimal, doubles in the shortest form
// that reads back to the same value and still reads as a non-integer
// ("100.0", "-0.0", "1.8446744073709552e19"). Non-finite doubles are null.
// A long string cannot be written: std::logic_error, a caller's fault, after
// which `out` holds what came before it.
//
// write() and write_escaped() append to `out`. Nothing is kept between
// calls; any thread may write.
#pragma once

#include <string>
#include <string_view>

#include "jsonline/value.h"

namespace jsonline {

void write(const Value& value, std::string& out);
std::string to_string(const Value& value);
// The bytes of a string as write() escapes them, without the quotes.
void write_escaped(std::string_view bytes, std::string& out);

}  // namespace jsonline
