/*
 * Backs TempDir and the whole-file helpers with the standard library: mkdtemp makes the folder,
 * destruction removes it with everything inside, and reads and writes go through binary streams.
 */
#include <nuvex/test_support/temp_dir.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

namespace nuvex::test_support {

TempDir::TempDir(std::string_view prefix) {
  // mkdtemp replaces the six X's in place with a unique suffix and creates the folder with
  // owner-only permissions, so two tests with the same prefix never share a folder.
  std::string pattern =
      (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  // Removal errors are swallowed, because a destructor must not throw.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

// A file that cannot be opened yields no bytes through its stream buffer, so the result is empty.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path) {
  const std::string text = read_file(path);
  return {text.begin(), text.end()};
}

// trunc drops any old content; a failure to open or write is not reported.
void write_file(const std::filesystem::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// Holds names only, not full paths, sorted so the order does not depend on the file system; the
// iterator throws if the folder cannot be read.
std::vector<std::string> folder_names(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::ranges::sort(names);
  return names;
}

}  // namespace nuvex::test_support
