/*
 * Examines and prepares the file at a path on behalf of a store: what kind of thing is there,
 * whether it can be read or written, and whether it is private to its user. Paths come in as UTF-8
 * strings. Nothing is remembered between calls, so an answer describes only the moment it was
 * given. Errors are phrases without the file's path, such as "cannot be read: ...", for the caller
 * to complete. The permission functions have one version for Windows and one for POSIX, and some
 * do no work on one of them.
 */
#include "store_file.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <system_error>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace store::files {
namespace {

namespace fs = std::filesystem;

// Going through char8_t tells the library that the bytes are UTF-8; on Windows a path made from a
// plain std::string would be read in the system's code page.
fs::path native(std::string_view utf8) {
  return fs::path(std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

std::string utf8(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

std::string system_text(int error) { return std::generic_category().message(error); }

}  // namespace

std::expected<PathKind, std::string> kind_of(const std::string& path) {
  std::error_code ec;
  const fs::file_status status = fs::status(native(path), ec);
  // Tested before ec, since a missing file may set ec as well and is not a failure here. Links are
  // followed, so a link to nothing is Missing too.
  if (status.type() == fs::file_type::not_found) return PathKind::Missing;
  if (ec) return std::unexpected("cannot be examined: " + ec.message());
  if (status.type() == fs::file_type::directory) return PathKind::Folder;
  // A pipe, a device or a socket: SQLite would wait on it for ever, or leave
  // a journal beside it.
  if (status.type() != fs::file_type::regular) return PathKind::Other;
  return PathKind::File;
}

// The file's own name counts as one link, so a second hard link makes it 2. A failed query reads
// as false.
bool has_other_names(const std::string& path) {
  std::error_code ec;
  const auto links = fs::hard_link_count(native(path), ec);
  return !ec && links > 1;
}

// canonical needs an existing path; when it fails, the path is returned as given.
std::string resolved(const std::string& path) {
  std::error_code ec;
  const fs::path target = fs::canonical(native(path), ec);
  return ec ? path : utf8(target);
}

// A missing file gives false, not true.
bool is_empty(const std::string& path) {
  std::error_code ec;
  const auto size = fs::file_size(native(path), ec);
  return !ec && size == 0;
}

std::expected<void, std::string> check_parent_folder(const std::string& path) {
  const fs::path parent = native(path).parent_path();
  // "store.db" has no parent part, while "data/store.db" leads to a check of "data".
  if (parent.empty()) return {};  // the current folder
  std::error_code ec;
  if (fs::is_directory(parent, ec)) return {};
  if (fs::exists(parent, ec)) return std::unexpected("'" + utf8(parent) + "' is not a folder");
  return std::unexpected("folder '" + utf8(parent) + "' does not exist");
}

#ifdef _WIN32

std::expected<void, std::string> check_readable(const std::string& path) {
  const int fd = _wopen(native(path).c_str(), _O_RDONLY | _O_BINARY);
  if (fd < 0) return std::unexpected("cannot be read: " + system_text(errno));
  _close(fd);
  return {};
}

// Creates nothing on Windows, so true does not prove there that the file exists.
std::expected<bool, std::string> create_private_file(const std::string&) { return true; }

std::expected<void, std::string> check_trusted(const std::string&, bool) { return {}; }

void make_private(const std::string&) {}

bool is_write_protected(const std::string& path) {
  const DWORD attributes = GetFileAttributesW(native(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0;
}

#else

std::expected<void, std::string> check_readable(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected("cannot be read: " + system_text(errno));
  ::close(fd);
  return {};
}

bool is_write_protected(const std::string&) { return false; }

// Passes when the file can't be examined, so a missing one is no error. Without follow_links a
// symbolic link is itself examined and refused as not regular. Mode 0664 is refused, 0644
// accepted.
std::expected<void, std::string> check_trusted(const std::string& path, bool follow_links) {
  struct stat status {};
  if ((follow_links ? ::stat(path.c_str(), &status) : ::lstat(path.c_str(), &status)) != 0) return {};
  if (!S_ISREG(status.st_mode)) return std::unexpected(std::string("is not a regular file"));
  if (status.st_uid != ::geteuid()) return std::unexpected(std::string("is owned by another user"));
  if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) return std::unexpected(std::string("is writable by others"));
  return {};
}

// Mode 0644 becomes 0600; links and other users' files are left alone, and a failure is not
// reported.
void make_private(const std::string& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == ::geteuid() &&
      (status.st_mode & 077) != 0) {
    ::chmod(path.c_str(), 0600);
  }
}

std::expected<bool, std::string> create_private_file(const std::string& path) {
  // O_EXCL makes the check and the creation one step: true means this call made the file, false
  // that the name was taken. The mode applies from the start, so the file is never open to others
  // in between.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return false;
    return std::unexpected("cannot be created: " + system_text(errno));
  }
  ::close(fd);
  // The first commit is durable only if the file's name is: SQLite syncs the
  // folder for its journals but not for a database file it did not create.
  fs::path parent = native(path).parent_path();
  // An empty name can't be opened, so the current folder is named explicitly.
  if (parent.empty()) parent = ".";
  const int dir = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    // Some file systems refuse to sync a folder; their names are durable anyway.
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}

#endif

// On Windows this tells nothing and is_write_protected does the looking; on POSIX it is the other
// way round, so a caller needs both.
bool is_writable(const std::string& path) {
#ifdef _WIN32
  (void)path;
  return true;
#else
  return ::access(path.c_str(), W_OK) == 0;
#endif
}

}  // namespace store::files
