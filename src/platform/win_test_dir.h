// A temporary folder for the Windows tests of this folder, removed with
// everything in it when the test ends.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/random.h"

namespace fl::platform::test {

// A path from UTF-8 text, and back.
inline std::filesystem::path U8Path(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}
inline std::string U8Text(const std::filesystem::path& path) {
  const std::u8string s = path.u8string();
  return std::string(s.begin(), s.end());
}

class WinTestDir {
 public:
  WinTestDir() {
    unsigned char r[8] = {};
    (void)FillRandom(r);
    std::string name = "fl-test-";
    for (unsigned char b : r) name += "0123456789abcdef"[b % 16];
    path_ = std::filesystem::temp_directory_path() / name;
    std::filesystem::create_directories(path_);
  }
  ~WinTestDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  WinTestDir(const WinTestDir&) = delete;
  WinTestDir& operator=(const WinTestDir&) = delete;

  // The folder as UTF-8 text, with backslashes.
  std::string path() const { return U8Text(path_); }
  // A name inside it.
  std::string operator/(const std::string& name) const { return path() + "\\" + name; }
  // The bytes of a file in it ("" when missing).
  std::string Read(const std::string& name) const {
    std::ifstream in(path_ / U8Path(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  void Write(const std::string& name, const std::string& data) const {
    std::ofstream out(path_ / U8Path(name), std::ios::binary);
    out << data;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace fl::platform::test
