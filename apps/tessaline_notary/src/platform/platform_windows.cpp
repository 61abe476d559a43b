/*
 * Carries out stream, file and environment access with Win32 calls on raw handles. Paths and names
 * arrive as UTF-8 and pass through to_utf16 before a system call, while text from the system
 * returns through to_utf8; both refuse malformed input instead of replacing characters. Failures
 * come back as text made by system_error_text from the Win32 error code. Named files are opened
 * for reading by open_to_read, and read_blocks is the loop that read_private_file builds on.
 */
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include "platform/platform.h"

namespace tessaline {
namespace {

// STATUS_STACK_BUFFER_OVERRUN, the status of a fast-fail: outside 0 to 3.
constexpr UINT kAbnormalStatus = 0xC0000409;

// An argument that is not valid UTF-16 becomes this byte, which is never
// valid UTF-8, so the parser reports it as a usage error.
constexpr char kNotUtf8 = '\xFF';

// Converts in two calls, the first to measure and the second to fill. A single UTF-16 unit such as
// U+00E9 measures 2 bytes. An unpaired surrogate makes the measuring call return 0, which becomes
// an empty optional.
std::optional<std::string> to_utf8(std::wstring_view wide) {
  // The conversion call rejects a length of 0, so empty text must be answered here or it would
  // pass for malformed text.
  if (wide.empty()) return std::string();
  const int length = static_cast<int>(wide.size());
  const int size = ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(), length, nullptr, 0,
                                         nullptr, nullptr);
  if (size <= 0) return std::nullopt;
  std::string out(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(), length, out.data(), size, nullptr,
                        nullptr);
  return out;
}

// The reverse of to_utf8, with the same two calls: malformed UTF-8 gives nothing, and empty text
// is answered before the system call would reject it.
std::optional<std::wstring> to_utf16(std::string_view text) {
  if (text.empty()) return std::wstring();
  const int length = static_cast<int>(text.size());
  const int size = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, nullptr, 0);
  if (size <= 0) return std::nullopt;
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, out.data(), size);
  return out;
}

std::optional<std::string> write_all(DWORD which, std::string_view bytes) {
  const HANDLE handle = ::GetStdHandle(which);
  // A process without standard streams gets a null handle, a failed lookup gives
  // INVALID_HANDLE_VALUE, and both are reported as an invalid handle.
  if (handle == INVALID_HANDLE_VALUE || handle == nullptr) return system_error_text(ERROR_INVALID_HANDLE);
  while (!bytes.empty()) {
    // WriteFile takes a 32-bit count, so 2.5 GiB goes out as two pieces of 1 GiB and one of 0.5
    // GiB.
    const DWORD chunk = bytes.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(bytes.size());
    DWORD written = 0;
    if (!::WriteFile(handle, bytes.data(), chunk, &written, nullptr)) {
      return system_error_text(static_cast<int>(::GetLastError()));
    }
    bytes.remove_prefix(written);
  }
  return std::nullopt;
}

// Reads once from a handle; a pipe whose writer has gone is the end of input.
ReadResult read_handle(HANDLE handle, char* buffer, std::size_t capacity) {
  // Capping the request only shortens this read; the caller learns from count how much arrived.
  const DWORD chunk = capacity > (1u << 30) ? (1u << 30) : static_cast<DWORD>(capacity);
  DWORD count = 0;
  if (::ReadFile(handle, buffer, chunk, &count, nullptr)) return ReadResult{count, std::nullopt};
  const DWORD error = ::GetLastError();
  // ReadFile reports these two as failures, but they mean that no more input will come, so they
  // give the same count of 0 as the end of a file.
  if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) return ReadResult{0, std::nullopt};
  return ReadResult{0, system_error_text(static_cast<int>(error))};
}

}  // namespace

void prepare_process() {
  // Without binary mode the C runtime turns LF into CR LF and stops reading
  // at byte 0x1A.
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  // No dialog boxes for a failure: the process just ends with its status.
  ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
  // A crash ends the process before Windows Error Reporting sees it, so no
  // dump of its memory is written.
  ::SetUnhandledExceptionFilter([](EXCEPTION_POINTERS*) -> LONG {
    ::TerminateProcess(::GetCurrentProcess(), kAbnormalStatus);
    // The handler type needs a return value; TerminateProcess has normally ended the process
    // before this.
    return EXCEPTION_EXECUTE_HANDLER;
  });
}

std::vector<std::string> process_arguments(int, char**) {
  // The narrow arguments are ignored, since the C runtime may already have lost characters that
  // its code page cannot hold.
  return arguments_from_command_line(::GetCommandLineW());
}

std::vector<std::string> arguments_from_command_line(const wchar_t* command_line) {
  int count = 0;
  // The array and its strings are one block from the system, so a single LocalFree releases them
  // all, also when an allocation below throws.
  const std::unique_ptr<LPWSTR, decltype(&::LocalFree)> wide(::CommandLineToArgvW(command_line, &count),
                                                              &::LocalFree);
  std::vector<std::string> arguments;
  if (!wide) return arguments;
  arguments.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    // A malformed argument still takes its place in the list, so the positions of the others do
    // not shift.
    arguments.push_back(to_utf8(wide.get()[i]).value_or(std::string(1, kNotUtf8)));
  }
  return arguments;
}

std::string system_error_text(int error_number) {
  wchar_t* message = nullptr;
  // The system allocates the message buffer and stores its address in message, which is why the
  // address of the pointer is passed. IGNORE_INSERTS leaves placeholders such as %1 alone, as no
  // values are supplied for them.
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      static_cast<DWORD>(error_number), MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
      reinterpret_cast<LPWSTR>(&message), 0, nullptr);
  std::wstring_view text(message, message != nullptr ? length : 0);
  // System messages end in a full stop and a line break. Code 2, for example, becomes "The system
  // cannot find the file specified (os error 2)".
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ' || text.back() == L'.')) {
    text.remove_suffix(1);
  }
  // The text is a view into the system's buffer, so it must be converted before LocalFree.
  std::string out = to_utf8(text).value_or(std::string());
  if (message != nullptr) ::LocalFree(message);
  // Reached when the system has no English message for the code or its text cannot be converted;
  // the number still identifies the error.
  if (out.empty()) out = "system error";
  return out + " (os error " + std::to_string(error_number) + ")";
}

std::optional<std::string> write_stdout(std::string_view bytes) { return write_all(STD_OUTPUT_HANDLE, bytes); }

// The result is dropped because a failure of standard error has nowhere else to go.
void write_stderr(std::string_view bytes) { (void)write_all(STD_ERROR_HANDLE, bytes); }

ReadResult read_stdin(char* buffer, std::size_t capacity) {
  return read_handle(::GetStdHandle(STD_INPUT_HANDLE), buffer, capacity);
}

namespace {

// Opens a file to read; with Accept::RegularFile, refusing a folder and what
// is no file on a disk (a console, a pipe, NUL). The handle, or
// INVALID_HANDLE_VALUE and the reason.
HANDLE open_to_read(const std::string& path, Accept accept, std::optional<std::string>& error) {
  const auto wide = to_utf16(path);
  if (!wide) {
    error = system_error_text(ERROR_NO_UNICODE_TRANSLATION);
    return INVALID_HANDLE_VALUE;
  }
  const bool regular = accept == Accept::RegularFile;
  if (regular) {
    // A folder is looked for before the open because CreateFileW, without backup semantics, would
    // report it merely as access denied. When the attributes cannot be had, the open below
    // supplies the system's error.
    const DWORD attributes = ::GetFileAttributesW(wide->c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      error = "is a folder";
      return INVALID_HANDLE_VALUE;
    }
  }
  const HANDLE handle = ::CreateFileW(wide->c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    error = system_error_text(static_cast<int>(::GetLastError()));
  } else if (regular && ::GetFileType(handle) != FILE_TYPE_DISK) {
    ::CloseHandle(handle);
    error = "is not a regular file";
    return INVALID_HANDLE_VALUE;
  }
  return handle;
}

}  // namespace

std::optional<std::string> read_blocks(const std::string& path,
                                       const std::function<bool(std::string_view)>& consume, Accept accept) {
  const bool standard_input = path == "-";
  // The standard input handle is borrowed, so only a handle opened here is closed at the end.
  HANDLE handle = ::GetStdHandle(STD_INPUT_HANDLE);
  if (!standard_input) {
    std::optional<std::string> refused;
    handle = open_to_read(path, accept, refused);
    if (handle == INVALID_HANDLE_VALUE) return refused;
  }
  // Left unfilled: zeroing 1 MiB costs more than reading a key file.
  constexpr std::size_t kBlock = std::size_t{1} << 20;
  const std::unique_ptr<char[]> block(new char[kBlock]);
  std::optional<std::string> error;
  for (;;) {
    const ReadResult got = read_handle(handle, block.get(), kBlock);
    if (got.error) {
      error = got.error;
      break;
    }
    if (got.count == 0) break;
    // A consumer that returns false ends the loop without an error.
    if (!consume(std::string_view(block.get(), got.count))) break;
  }
  if (!standard_input) ::CloseHandle(handle);
  return error;
}

std::optional<std::string> not_replaceable(const std::string& path) {
  const auto wide = to_utf16(path);
  // A path that is not valid UTF-8 gives no objection here; write_file reports it as an error.
  if (!wide) return std::nullopt;
  const DWORD attributes = ::GetFileAttributesW(wide->c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return std::nullopt;
  // Comes before the folder test because a link to a folder carries both attributes and would
  // otherwise be called a folder.
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return "is a symbolic link";
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return "is a folder";
  return std::nullopt;
}

std::optional<std::string> write_file(const std::string& path, std::string_view bytes, bool replace) {
  const auto wide = to_utf16(path);
  if (!wide) return system_error_text(ERROR_NO_UNICODE_TRANSLATION);
  // CREATE_ALWAYS empties an existing file, while CREATE_NEW fails on one. The share mode of 0
  // keeps others from opening the file until the handle is closed.
  HANDLE handle = ::CreateFileW(wide->c_str(), GENERIC_WRITE, 0, nullptr, replace ? CREATE_ALWAYS : CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return system_error_text(static_cast<int>(::GetLastError()));
  std::optional<std::string> error;
  while (!bytes.empty() && !error) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    if (!::WriteFile(handle, bytes.data(), chunk, &written, nullptr)) {
      error = system_error_text(static_cast<int>(::GetLastError()));
    } else {
      bytes.remove_prefix(written);
    }
  }
  if (!error && !::FlushFileBuffers(handle)) error = system_error_text(static_cast<int>(::GetLastError()));
  ::CloseHandle(handle);
  return error;
}

std::optional<std::string> read_private_file(const std::string& path, std::size_t largest, PrivateFile& file) {
  file.open_to_others = false;  // no POSIX permission bits to look at
  // A missing file or a folder has no size here and goes on to read_blocks, which gives the
  // reason.
  const auto size = regular_file_size(path);
  file.too_large = size && *size > largest;
  // No error is returned for an oversized file, so the caller has to look at too_large as well.
  if (file.too_large) return std::nullopt;
  auto error = read_blocks(
      path,
      [&](std::string_view block) {
        // Keeps at most one byte beyond the limit, enough to prove the excess. With a limit of 10
        // and 8 bytes held, 3 more are taken, and the resulting 11 stop the reading. The
        // subtraction cannot wrap, since reading goes on only while the size is within the limit.
        file.bytes.append(block.substr(0, largest + 1 - file.bytes.size()));
        return file.bytes.size() <= largest;
      },
      Accept::RegularFile);
  // It may grow while it is read.
  file.too_large = file.bytes.size() > largest;
  if (file.too_large) file.bytes.clear();
  return error;
}

std::optional<std::string> create_new_file(const std::string& path, std::string_view bytes, bool, bool& exists) {
  exists = false;
  const auto wide = to_utf16(path);
  if (!wide) return system_error_text(ERROR_NO_UNICODE_TRANSLATION);
  const HANDLE handle =
      ::CreateFileW(wide->c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    // The code is saved at once, because a later system call may overwrite it.
    const DWORD error = ::GetLastError();
    exists = error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS;
    return system_error_text(static_cast<int>(error));
  }
  std::optional<std::string> error;
  while (!bytes.empty() && !error) {
    DWORD written = 0;
    if (!::WriteFile(handle, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr)) {
      error = system_error_text(static_cast<int>(::GetLastError()));
    }
    bytes.remove_prefix(written);
  }
  if (!error && !::FlushFileBuffers(handle)) error = system_error_text(static_cast<int>(::GetLastError()));
  ::CloseHandle(handle);
  // The file can be deleted only after the handle is closed, since it was opened without sharing.
  // CREATE_NEW ensures that it is this call's own file.
  if (error) ::DeleteFileW(wide->c_str());
  return error;
}

namespace {

// The volume and index that identify a file, or nothing.
std::optional<std::pair<DWORD, std::uint64_t>> file_identity(const std::string& path) {
  const auto wide = to_utf16(path);
  if (!wide || path == "-") return std::nullopt;
  // Access of 0 asks for metadata alone, full sharing avoids conflicts with other users of the
  // file, and backup semantics allow folders to be opened. Links are followed, so a link and its
  // target have one identity.
  const HANDLE handle = ::CreateFileW(wide->c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  const bool known = ::GetFileInformationByHandle(handle, &info) != 0;
  ::CloseHandle(handle);
  if (!known) return std::nullopt;
  // The high half is widened before the shift, as shifting a 32-bit value by 32 is undefined. High
  // 1 and low 2 give 0x100000002.
  return std::pair(info.dwVolumeSerialNumber, (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow);
}

}  // namespace

bool same_file(const std::string& a, const std::string& b) {
  const auto first = file_identity(a);
  // Two files that cannot be opened both have an empty identity and would compare equal, so the
  // first must be known.
  return first && first == file_identity(b);
}

void remove_file(const std::string& path) {
  if (const auto wide = to_utf16(path)) ::DeleteFileW(wide->c_str());
}

bool path_exists(const std::string& path) {
  const auto wide = to_utf16(path);
  return wide && ::GetFileAttributesW(wide->c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool stderr_is_terminal() {
  DWORD mode = 0;
  // The call succeeds only on a console handle, so its success is the answer and the mode itself
  // is not used.
  return ::GetConsoleMode(::GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

std::optional<std::uint64_t> regular_file_size(const std::string& path) {
  if (path == "-") return std::nullopt;
  const auto wide = to_utf16(path);
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!wide || !::GetFileAttributesExW(wide->c_str(), GetFileExInfoStandard, &data) ||
      (data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0) {
    return std::nullopt;
  }
  // The size comes in two 32-bit halves: high 1 and low 5 make 4294967301 bytes.
  return (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

std::optional<std::string> environment_variable(const char* name) {
  const auto wide_name = to_utf16(name);
  if (!wide_name) return std::nullopt;
  ::SetLastError(ERROR_SUCCESS);
  const DWORD size = ::GetEnvironmentVariableW(wide_name->c_str(), nullptr, 0);
  if (size == 0) {
    // A size of 0 does not by itself mean that the variable is missing, so the last error, cleared
    // before the call, decides.
    if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::wstring value(size, L'\0');
  const DWORD length = ::GetEnvironmentVariableW(wide_name->c_str(), value.data(), size);
  // The measured size counts the closing null, but the length of the copied value does not: "abc"
  // measures 4 and copies 3, and the resize drops the null.
  value.resize(length);
  // A value that is not valid UTF-16 keeps the same invalid byte as an
  // argument would; it is used as bytes and never shown.
  return to_utf8(value).value_or(std::string(1, kNotUtf8));
}

void terminate_abnormally() {
  // The status a fast-fail ends with, but by TerminateProcess: unlike a
  // fast-fail, it hands nothing to Windows Error Reporting, so no crash dump
  // of the process's memory, which holds the root labels, is written.
  ::TerminateProcess(::GetCurrentProcess(), kAbnormalStatus);
  // TerminateProcess is not declared as never returning, while this function is, so the end must
  // be marked as unreachable.
  __builtin_unreachable();
}

}  // namespace tessaline
