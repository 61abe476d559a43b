// The lines of a check list, read as the list streams: memory stays small
// whatever its length, and a list that never ends is stopped at its first
// overlong line.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "orsellan/error.h"

namespace tessaline {

// Hands each line of the list at `path` ("-": standard input; otherwise a
// regular file, see Accept) to `visit` with its number from 1, without its
// line feed, in order, until the end or visit's first error, which is
// returned. A line longer than 64 KiB stops the read: "list '<path>' line
// <n>: longer than 64 KiB; a line names a record and a document". A list
// that cannot be read: "cannot read '<path>': <reason>".
orsellan::Result<void> each_list_line(
    const std::string& path, const std::function<orsellan::Result<void>(std::size_t, std::string_view)>& visit);

}  // namespace tessaline
