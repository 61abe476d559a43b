// The few process facilities the front end needs, one implementation per
// platform: raw writes to the standard streams, reads from standard input,
// environment variables, and immediate abnormal termination.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaline {

// Puts the standard streams in binary mode (no CR added, no byte 0x1A end),
// makes a closed pipe a write error rather than a silent death, and keeps the
// process's memory, which will hold the root labels, out of crash dumps: on
// Linux the process is made non-dumpable; on Windows no error dialog or
// error report is made of it.
void prepare_process();

// The process's arguments as UTF-8, the program path first. On Windows they
// come from the UTF-16 command line; an argument that is not valid UTF-16
// yields an invalid UTF-8 sequence, which the parser rejects.
std::vector<std::string> process_arguments(int argc, char** argv);

#ifdef _WIN32
// Splits a UTF-16 command line as the system does and converts each argument
// to UTF-8; an argument that is not valid UTF-16 becomes the single byte 0xFF.
std::vector<std::string> arguments_from_command_line(const wchar_t* command_line);
#endif

// Writes all bytes; returns the system's error text on failure.
std::optional<std::string> write_stdout(std::string_view bytes);
void write_stderr(std::string_view bytes);  // best effort

// Reads up to `capacity` bytes from standard input. Returns the count (0 at
// end of input), or the system's error text.
struct ReadResult {
  std::size_t count = 0;
  std::optional<std::string> error;
};
ReadResult read_stdin(char* buffer, std::size_t capacity);

// What a read takes at a path. A document may come from anything that can be
// read (a pipe, a device); keys, records and lists only from a regular file,
// "-" still being standard input: a pipe no one writes to would be waited on
// for ever, a device would never end, and a folder is no file. Such a path is
// refused before anything is read: "is a folder", "is not a regular file".
enum class Accept { Anything, RegularFile };

// Reads a file, or standard input for "-", in blocks, handing each to
// `consume`, until the end or until consume returns false. Returns the
// system's error text when the file cannot be read, or why it is refused.
std::optional<std::string> read_blocks(const std::string& path,
                                       const std::function<bool(std::string_view)>& consume,
                                       Accept accept = Accept::Anything);

// Why something at the path is not a regular file that may be replaced,
// looking at the path itself, not where a symbolic link leads: "is a
// folder", "is a symbolic link", "is not a regular file". Nothing when it is
// a regular file or nothing is there.
std::optional<std::string> not_replaceable(const std::string& path);

// Writes bytes to a file, creating it; an existing file is an error unless
// `replace`, and a symbolic link is never written through (POSIX). Returns
// the system's error text on failure.
std::optional<std::string> write_file(const std::string& path, std::string_view bytes, bool replace);

// Whether two paths name the same existing file.
bool same_file(const std::string& a, const std::string& b);

// Removes a file; best effort.
void remove_file(const std::string& path);

// Whether something exists at the path.
bool path_exists(const std::string& path);

// Whether standard error is a terminal (a console on Windows).
bool stderr_is_terminal();

// The size of a regular file; nothing for standard input ("-"), a pipe or a
// device, whose size is not known in advance.
std::optional<std::uint64_t> regular_file_size(const std::string& path);

// A whole regular file's bytes (see Accept), with whether anyone but its
// owner has any access to it (POSIX permission bits for group or others).
// Windows keeps no such bits: there it is always false. A file larger than
// `largest` bytes is not read: `too_large` is set instead. The system's error
// text when it cannot be read, or why it is refused.
struct PrivateFile {
  std::string bytes;
  bool open_to_others = false;
  bool too_large = false;
};
std::optional<std::string> read_private_file(const std::string& path, std::size_t largest, PrivateFile& file);

// Creates a file that does not exist yet and writes all of the bytes to it
// durably: readable and writable by its owner alone on POSIX when
// `owner_only`. Never replaces a file: `exists` is set when the path is taken.
// The system's error text on failure, when no file was left behind.
std::optional<std::string> create_new_file(const std::string& path, std::string_view bytes, bool owner_only,
                                           bool& exists);

// Whether two paths name the same existing file.
bool same_file(const std::string& a, const std::string& b);

// Removes a file; best effort.
void remove_file(const std::string& path);

// An environment variable's bytes, or nothing when it is not set.
std::optional<std::string> environment_variable(const char* name);

// Ends the process at once, without the normal exit path.
[[noreturn]] void terminate_abnormally();

// The system's text for an error number.
std::string system_error_text(int error_number);

}  // namespace tessaline
