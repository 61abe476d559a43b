// Test support: a private scratch folder per test, and file bytes to compare.
#pragma once

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#ifdef _WIN32
#include <process.h>
#define STORE_TEST_PID _getpid()
#else
#include <unistd.h>
#define STORE_TEST_PID ::getpid()
#endif

namespace store::testing {

namespace fs = std::filesystem;

// A new empty folder, removed with everything in it when the test ends.
class TestFolder {
 public:
  TestFolder() {
    static std::atomic<int> counter{0};
    path_ = fs::temp_directory_path() /
            ("store-test-" + std::to_string(STORE_TEST_PID) + "-" + std::to_string(counter++));
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TestFolder() {
    std::error_code ec;
    // A test may have made parts of it read-only.
    for (const auto& entry : fs::recursive_directory_iterator(path_, ec)) {
      fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  TestFolder(const TestFolder&) = delete;
  TestFolder& operator=(const TestFolder&) = delete;

  const fs::path& path() const { return path_; }
  // A path inside the folder, as the UTF-8 text a store is opened with.
  std::string file(const std::string& name) const {
    const std::u8string text = (path_ / name).u8string();
    return std::string(text.begin(), text.end());
  }

 private:
  fs::path path_;
};

// The bytes of a file; empty for a folder or nothing.
inline std::string file_bytes(const std::string& utf8_path) {
  const fs::path path(std::u8string(utf8_path.begin(), utf8_path.end()));
  if (!fs::is_regular_file(path)) return "";
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace store::testing
