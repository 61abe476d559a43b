/*
 * Carries out stream, file and environment access with direct POSIX calls. Failures come back as
 * text made by system_error_text, and an empty optional means that nothing went wrong. Files
 * opened by name for reading pass through open_to_read, which judges the open descriptor rather
 * than the path, so the file checked is the file read. The transfer loops accept partial counts
 * and repeat a call that a signal interrupted.
 */
#include <fcntl.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"

namespace tessaline {

// With SIGPIPE ignored, writing to a pipe whose reader has gone fails with EPIPE, which
// write_stdout returns as text. This has to run before the first output, or the signal's default
// action would end the process.
void prepare_process() {
  ::signal(SIGPIPE, SIG_IGN);
#ifdef __linux__
  // As key agents do: no core file, and no other process of the user may
  // read this one's memory.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#endif
}

std::vector<std::string> process_arguments(int argc, char** argv) {
  // The bytes are copied as the system passed them, with no UTF-8 check here.
  return std::vector<std::string>(argv, argv + argc);
}

std::string system_error_text(int error_number) {
  return std::string(std::strerror(error_number)) + " (os error " + std::to_string(error_number) + ")";
}

std::optional<std::string> write_stdout(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return system_error_text(errno);
    }
    // A write may take only part of the bytes: 10 offered and 4 taken leaves 6 for the next round.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

void write_stderr(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    // A failure of standard error has nowhere left to be reported, so the remaining text is
    // dropped.
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

ReadResult read_stdin(char* buffer, std::size_t capacity) {
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buffer, capacity);
    if (n >= 0) return ReadResult{static_cast<std::size_t>(n), std::nullopt};
    if (errno != EINTR) return ReadResult{0, system_error_text(errno)};
  }
}

namespace {

// Why an open file is not a regular file, or nothing.
std::optional<std::string> irregular(const struct stat& status) {
  if (S_ISDIR(status.st_mode)) return "is a folder";
  if (!S_ISREG(status.st_mode)) return "is not a regular file";
  return std::nullopt;
}

// Opens a file to read; with Accept::RegularFile, without waiting on a pipe
// and refusing what is no regular file. The descriptor, or -1 and the reason.
int open_to_read(const std::string& path, Accept accept, struct stat& status, std::optional<std::string>& error) {
  const bool regular = accept == Accept::RegularFile;
  // O_NONBLOCK makes opening a pipe that has no writer return at once, so that irregular can
  // refuse it instead of the open waiting.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (regular ? O_NONBLOCK : 0));
  if (fd < 0) {
    error = system_error_text(errno);
    return -1;
  }
  if (::fstat(fd, &status) != 0) {
    error = system_error_text(errno);
  } else if (regular) {
    error = irregular(status);
  }
  if (error) {
    ::close(fd);
    return -1;
  }
  // The flag served the open alone; reads go on in the ordinary blocking mode.
  if (regular) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

}  // namespace

std::optional<std::string> read_blocks(const std::string& path,
                                       const std::function<bool(std::string_view)>& consume, Accept accept) {
  const bool standard_input = path == "-";
  struct stat status {};
  std::optional<std::string> refused;
  const int fd = standard_input ? STDIN_FILENO : open_to_read(path, accept, status, refused);
  if (fd < 0) return refused;
  // A block the size of a small regular file, else 1 MiB, left unfilled:
  // zeroing and faulting in 1 MiB cost more than reading a key file.
  constexpr std::size_t kLargestBlock = std::size_t{1} << 20;
  // A file of 10000 bytes gets a block of 10001, so that one read can take it whole, and one of
  // 100 bytes gets the minimum of 4096.
  const std::size_t size = !standard_input && S_ISREG(status.st_mode) && status.st_size >= 0 &&
                                   static_cast<std::uint64_t>(status.st_size) < kLargestBlock
                               ? std::max<std::size_t>(static_cast<std::size_t>(status.st_size) + 1, 4096)
                               : kLargestBlock;
  const std::unique_ptr<char[]> block(new char[size]);
  std::optional<std::string> error;
  for (;;) {
    const ssize_t n = ::read(fd, block.get(), size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = system_error_text(errno);
      break;
    }
    if (n == 0) break;
    // A consumer that stops early is no failure: error stays empty.
    if (!consume(std::string_view(block.get(), static_cast<std::size_t>(n)))) break;
  }
  if (!standard_input) ::close(fd);
  return error;
}

std::optional<std::string> not_replaceable(const std::string& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return std::nullopt;
  // Tested first, since irregular would call a link "is not a regular file".
  if (S_ISLNK(status.st_mode)) return "is a symbolic link";
  return irregular(status);
}

std::optional<std::string> write_file(const std::string& path, std::string_view bytes, bool replace) {
  // With replace, old content is cut away by the open itself; without it, O_EXCL makes a taken
  // path fail.
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (replace ? O_TRUNC : O_EXCL), 0666);
  if (fd < 0) return system_error_text(errno);
  std::optional<std::string> error;
  while (!bytes.empty() && !error) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = system_error_text(errno);
    } else {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  if (!error && ::fsync(fd) != 0) error = system_error_text(errno);
  // A failed close can be the first news of a lost write, but an earlier error is kept.
  if (::close(fd) != 0 && !error) error = system_error_text(errno);
  return error;
}

std::optional<std::string> read_private_file(const std::string& path, std::size_t largest, PrivateFile& file) {
  // The permissions and size are those of the file that is read, taken from
  // its open descriptor.
  struct stat status {};
  std::optional<std::string> error;
  const int fd = open_to_read(path, Accept::RegularFile, status, error);
  if (fd < 0) return error;
  // Mode 0640 & 077 leaves 040, so others have access; 0600 leaves 0.
  file.open_to_others = (status.st_mode & 077) != 0;
  file.too_large = static_cast<std::uint64_t>(status.st_size) > largest;
  char block[4096];
  while (!error && !file.too_large) {
    const ssize_t n = ::read(fd, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = system_error_text(errno);
    if (n <= 0) break;
    file.bytes.append(block, static_cast<std::size_t>(n));
    // It may grow while it is read.
    file.too_large = file.bytes.size() > largest;
  }
  // A file over the limit hands back no partial content, even when it outgrew the limit during the
  // loop.
  if (file.too_large) file.bytes.clear();
  ::close(fd);
  return error;
}

std::optional<std::string> create_new_file(const std::string& path, std::string_view bytes, bool owner_only,
                                           bool& exists) {
  exists = false;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, owner_only ? 0600 : 0644);
  if (fd < 0) {
    exists = errno == EEXIST;
    return system_error_text(errno);
  }
  std::optional<std::string> error;
  while (!bytes.empty() && !error) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = system_error_text(errno);
    if (n > 0) bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (!error && ::fsync(fd) != 0) error = system_error_text(errno);
  if (::close(fd) != 0 && !error) error = system_error_text(errno);
  // O_EXCL made sure that this call created the file, so removing it cannot destroy an older one.
  if (error) ::unlink(path.c_str());
  return error;
}

bool same_file(const std::string& a, const std::string& b) {
  struct stat first {}, second {};
  // Device and inode together identify a file, and stat follows links, so a link and its target
  // count as the same. The name "-" means standard input and matches nothing.
  return a != "-" && b != "-" && ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 &&
         first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

void remove_file(const std::string& path) { ::unlink(path.c_str()); }

bool path_exists(const std::string& path) {
  struct stat info {};
  // lstat looks at the link itself, so a link whose target is missing still counts as existing.
  return ::lstat(path.c_str(), &info) == 0;
}

bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

std::optional<std::uint64_t> regular_file_size(const std::string& path) {
  struct stat info {};
  if (path == "-" || ::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(info.st_size);
}

std::optional<std::string> environment_variable(const char* name) {
  const char* value = std::getenv(name);
  // Unset gives nothing, while a variable set to an empty value gives an empty string.
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

void terminate_abnormally() { std::abort(); }

}  // namespace tessaline
