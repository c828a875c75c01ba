// The whole engine over arbitrary recordings: reader, discovery, unwrapper,
// record parser and output store. Whatever the bytes, a run ends with exactly
// one terminal event, and every listed file exists inside the output folder
// with the listed size.
//
// Input layout: byte 0 holds flags, the rest is the recording.
//   bit 0: force a 0x47 at every packet start
//   bit 1: force the data PID 6530 on every packet (keeping the other bits)
//   bit 2: split the recording in two files at the offset in byte 1
//   bits 3-4: packet layout 188 / 192 / 204 / 188
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "extractor/extraction_run.h"

namespace fs = std::filesystem;

namespace {

const fs::path& work_dir() {
  static const fs::path dir = [] {
    const char* base = fs::exists("/dev/shm") ? "/dev/shm/zarvin-pipeline-fuzz-XXXXXX"
                                              : "/tmp/zarvin-pipeline-fuzz-XXXXXX";
    std::string tmpl = base;
    if (!::mkdtemp(tmpl.data())) std::abort();
    return fs::path(tmpl);
  }();
  return dir;
}

void write_file(const fs::path& p, const uint8_t* data, size_t size) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t flags = data[0];
  const uint8_t split_byte = data[1];
  std::vector<uint8_t> rec(data + 2, data + size);
  static constexpr size_t kLayouts[] = {188, 192, 204, 188};
  const size_t unit = kLayouts[(flags >> 3) & 3];
  const size_t lead = unit == 192 ? 4 : 0;
  for (size_t p = lead; p + 3 < rec.size(); p += unit) {
    if (flags & 1) rec[p] = 0x47;
    if (flags & 2) {
      rec[p + 1] = static_cast<uint8_t>((rec[p + 1] & 0xE0) | 0x19);
      rec[p + 2] = 0x82;
    }
  }

  const fs::path dir = work_dir();
  const fs::path out = dir / "out";
  std::error_code ec;
  fs::remove_all(out, ec);
  fs::remove(dir / "rec_1.ts", ec);
  fs::remove(dir / "rec_2.ts", ec);

  std::vector<fs::path> sources;
  if ((flags & 4) && !rec.empty()) {
    const size_t at = std::min<size_t>(rec.size(), static_cast<size_t>(split_byte) * 7);
    write_file(dir / "rec_2.ts", rec.data() + at, rec.size() - at);
    write_file(dir / "rec_1.ts", rec.data(), at);
    sources = {dir / "rec_2.ts", dir / "rec_1.ts"};
  } else {
    write_file(dir / "rec_1.ts", rec.data(), rec.size());
    sources = {dir / "rec_1.ts"};
  }

  std::atomic<bool> cancel{false};
  int terminals = 0;
  bool after_terminal = false;
  std::vector<zarvin::ExtractedFile> files;
  zarvin::run_engine(sources, out, cancel, [&](zarvin::ExtractionEvent e) {
    if (after_terminal) std::abort();
    if (zarvin::is_terminal(e)) {
      ++terminals;
      after_terminal = true;
      if (auto* f = std::get_if<zarvin::event::Finished>(&e)) files = f->files;
    }
    (void)zarvin::event_to_json(e);
  });
  if (terminals != 1) std::abort();

  const fs::path canon = fs::canonical(out, ec);
  for (const auto& f : files) {
    const fs::path p = out / f.name;
    if (!fs::is_regular_file(p)) std::abort();
    if (fs::file_size(p) != f.size) std::abort();
    const std::string c = fs::canonical(p).string();
    if (c.compare(0, canon.string().size(), canon.string()) != 0) std::abort();
  }
  // Nothing may appear beside the recordings but the output folder.
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string n = entry.path().filename().string();
    if (n != "out" && n != "rec_1.ts" && n != "rec_2.ts") std::abort();
  }
  return 0;
}
