// A fresh empty folder for one test, removed with everything in it when the
// object goes. The one temporary-folder helper of the tests.
#pragma once

#include <filesystem>
#include <string_view>

namespace zarvin::testing {

class TempDir {
 public:
  // Where the folder is made: the system's temporary folder, or memory
  // (/dev/shm where there is one) for tests that sync many small files.
  enum class Place { kTemp, kMemory };

  explicit TempDir(std::string_view prefix = "zarvin-test", Place place = Place::kTemp);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace zarvin::testing
