// The recordings of a run on disk: files opened for each pass, and the ones
// that can be read only once (pipes, standard input, devices) read through
// OnePassSources. Each recording's size is read from its metadata once.
#pragma once

#include <optional>
#include <vector>

#include "extractor/byte_source.h"
#include "extractor/one_pass_sources.h"

namespace zarvin {

class RecordingSources final : public ByteSources {
 public:
  // `paths` in reading order. Those that `one_pass` holds are read through it;
  // without it every path is opened anew on each pass.
  explicit RecordingSources(std::vector<std::filesystem::path> paths,
                            OnePassSources* one_pass = nullptr);

  size_t count() const override { return paths_.size(); }
  const std::filesystem::path& path(size_t index) const override { return paths_[index]; }
  std::optional<uint64_t> size(size_t index) const override;
  StatusOr<std::unique_ptr<ByteSource>> open(size_t index, const std::atomic<bool>& stop) override;

 private:
  std::vector<std::filesystem::path> paths_;
  OnePassSources* one_pass_;
  // Filled on the first question about each recording.
  mutable std::vector<std::optional<std::optional<uint64_t>>> sizes_;
};

}  // namespace zarvin
