// The file a store lives in, examined and created before SQLite opens it, so
// that a wrong path is refused with a clear reason and a new file gets its
// permissions from the start. Paths are UTF-8 on every platform. Errors are
// finished reasons, to follow "store '<path>': ".
#pragma once

#include <expected>
#include <string>

namespace store::files {

enum class PathKind { Missing, Folder, File, Other };

std::expected<PathKind, std::string> kind_of(const std::string& path);

// Whether the file has more than one name (hard links): SQLite's locks and
// write-ahead log work on one name, so two names are two unrelated stores.
bool has_other_names(const std::string& path);

// The path of the file a symbolic link leads to (the path itself when it is
// no link, or cannot be resolved): SQLite keeps the write-ahead log and the
// shared-memory file beside the link's target, not beside the link.
std::string resolved(const std::string& path);

// Whether the file holds no bytes.
bool is_empty(const std::string& path);

// Nothing when the file can be opened for reading.
std::expected<void, std::string> check_readable(const std::string& path);

// Windows: true when the file has the read-only attribute, which SQLite is
// then told of (Windows and Wine differ in enforcing it for administrators).
// POSIX: false; the system decides when SQLite opens the file.
bool is_write_protected(const std::string& path);

// Whether this process may write the file (POSIX: access(W_OK); Windows:
// true, see is_write_protected).
bool is_writable(const std::string& path);

// POSIX: why a file of a store may not be trusted, as ssh refuses such keys
// (a store, log or shared-memory file planted in a shared folder): another
// user owns it ("is owned by another user"), others may write it ("is
// writable by others"), or, unless `follow_links`, it is not a regular file
// ("is not a regular file"). Nothing when it is missing or may be trusted.
// Windows: always nothing.
std::expected<void, std::string> check_trusted(const std::string& path, bool follow_links);

// POSIX: makes a regular file of this user readable and writable by its
// owner only: SQLite gives a new write-ahead log or shared-memory file the
// store file's mode. Best effort. Windows: does nothing.
void make_private(const std::string& path);

// Nothing when the folder a new file at path would go in exists.
std::expected<void, std::string> check_parent_folder(const std::string& path);

// POSIX: creates an empty file readable and writable by its owner only (0600)
// and makes its name durable; false when a file of that name appeared
// meanwhile (another process creating the same store). Windows: creates
// nothing (SQLite will, with the folder's inherited permissions) and is true.
std::expected<bool, std::string> create_private_file(const std::string& path);

}  // namespace store::files
