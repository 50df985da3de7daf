#pragma once
// A scratch folder for a test, and whole-file reads and writes.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace nuvex::test_support {

/// A fresh folder under the temporary folder, removed with everything in it at the end.
/// Throws when the folder cannot be made, which fails the test that wanted it.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "nuvex-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

/// Every byte of the file at `path`; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

/// The same as bytes.
std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path);

/// Replaces the file at `path` with `content`.
void write_file(const std::filesystem::path& path, std::string_view content);

/// The names in a folder, sorted.
std::vector<std::string> folder_names(const std::filesystem::path& folder);

}  // namespace nuvex::test_support
