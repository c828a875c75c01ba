// The zip readers the share's archive must satisfy, run as programs on an
// archive file: Java's ZipInputStream reading standard input (as Android apps
// do), Python's zipfile, unzip, bsdtar and 7z. Each gives the entries it read
// as "name<TAB>size<TAB>crc32-hex" lines, so a test compares them with what it
// put in.
#pragma once

#include <gtest/gtest.h>
#include <libdeflate.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace zarvin::test {

struct CommandResult {
  int status = -1;  // the exit status, -1 when it did not exit
  std::string out;  // standard output and error
};

inline CommandResult run_command(const std::string& command) {
  CommandResult result;
  FILE* pipe = ::popen(("export LC_ALL=C.UTF-8; (" + command + "\n) 2>&1").c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.out.append(buffer, n);
  const int status = ::pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

inline std::string quoted(const std::filesystem::path& path) {
  std::string q = "'";
  for (char c : path.string()) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// "name<TAB>size<TAB>crc" for an entry holding `bytes`.
inline std::string entry_line(std::string_view name, std::string_view bytes) {
  char crc[16];
  std::snprintf(crc, sizeof crc, "%08x", libdeflate_crc32(0, bytes.data(), bytes.size()));
  return std::string(name) + "\t" + std::to_string(bytes.size()) + "\t" + crc + "\n";
}

inline std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Java's ZipInputStream on standard input; the class is compiled once into
// `classes` (the folder is made).
inline CommandResult java_stream_list(const std::filesystem::path& zip,
                                      const std::filesystem::path& classes) {
  if (!std::filesystem::exists(classes / "ZipStreamList.class")) {
    std::filesystem::create_directories(classes);
    CommandResult compiled = run_command(
        "javac -d " + quoted(classes) + " " +
        quoted(std::filesystem::path(ZARVIN_SOURCE_DIR) / "tests/wifi_share/ZipStreamList.java"));
    if (compiled.status != 0) return compiled;
  }
  return run_command("java -Xmx64m -cp " + quoted(classes) + " ZipStreamList < " + quoted(zip));
}

// Python's zipfile through the central directory, every entry read (which
// checks its CRC); also fails when a local header announces a data
// descriptor, is compressed, or a name beyond ASCII lacks the UTF-8 flag.
inline CommandResult python_list(const std::filesystem::path& zip, bool read_data = true) {
  return run_command(std::string("python3 - ") + quoted(zip) + (read_data ? " read" : " names") +
                     R"( <<'PY'
import sys, zipfile, zlib
with zipfile.ZipFile(sys.argv[1]) as z:
    for i in z.infolist():
        assert i.flag_bits & 0x8 == 0, (i.filename, "data descriptor")
        assert i.flag_bits & 0x800, (i.filename, "no UTF-8 flag")
        assert i.compress_type == zipfile.ZIP_STORED, i.filename
        if sys.argv[2] == "read":
            crc, n = 0, 0
            with z.open(i) as f:
                while piece := f.read(1 << 20):
                    crc, n = zlib.crc32(piece, crc), n + len(piece)
            print("%s\t%d\t%08x" % (i.filename, n, crc))
        else:
            print("%s\t%d\t%08x" % (i.filename, i.file_size, i.CRC))
PY)");
}

// Extracts with `command` (which gets the archive and the folder) into a
// fresh folder and lists what came out, in the order of `names`.
inline std::string extracted_list(const std::filesystem::path& folder,
                                  const std::vector<std::string>& names) {
  std::string lines;
  for (const std::string& name : names) {
    const std::filesystem::path p = folder / name;
    if (!std::filesystem::is_regular_file(p)) {
      lines += name + "\tmissing\n";
      continue;
    }
    lines += entry_line(name, file_bytes(p));
  }
  return lines;
}

}  // namespace zarvin::test
