// Update mode: the folder keeps one copy of each file across runs. A record
// whose name the folder holds whole with the same content writes nothing
// ("alreadyInFolder"); other content is another version under the next
// numbered name; a file left cut is completed in place by a better copy.
// The folder's index (its memory) is what tells the versions apart.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "extractor/folder_index.h"
#include "logging/extraction_event.h"

namespace zarvin {

class CopyRebuilder;
class FileOps;
class OutputNaming;

class FolderVersions {
 public:
  // `note` receives what needs saying about the index.
  FolderVersions(FileOps& ops, FolderIndex::Note note);
  FolderVersions(const FolderVersions&) = delete;
  FolderVersions& operator=(const FolderVersions&) = delete;

  // Opens the index of `output_dir` (when `root_open`: the folder could be
  // opened), knowing the files runs that are gone left cut; names the folder
  // holds become reusable by `naming`. False when there is no index: files
  // are then written as in a run without update mode.
  bool open(const std::filesystem::path& output_dir, bool root_open,
            const std::vector<ExtractedFile>& cut_leftovers, OutputNaming& naming);
  FolderIndex& index() { return index_; }

  // The size of the file the folder held with this run's content for
  // `display`, when this run found it so.
  std::optional<uint64_t> already(const std::string& display) const;
  // What the folder holds under `display` before a record this run has not
  // yet written there is written (this run's own file under the name is
  // judged as in any run): nothing; a whole file (or one whose wholeness
  // nobody knows: put there by hand), which is never replaced, so the copy
  // is compared with the versions of its name; or a file left cut, which a
  // better copy completes in place.
  enum class Held { Nothing, Whole, Cut };
  Held held(const std::string& display, const std::filesystem::path& final_path) const;
  // Whether the folder knew a file of that name cut when the run began (by
  // the marks of runs gone or by its index): only such a name can be held
  // cut before this run writes it. Asks nothing of the disk.
  bool may_be_cut(const std::string& display) const;
  // The row of the file the folder holds whole under `display` (`relative`,
  // free to this record in the run), when the record declares its very
  // size: the copy may then be compared with the file byte for byte instead
  // of written. Nothing otherwise; costs no lookup for a name the
  // index does not hold whole.
  std::optional<FolderEntry> whole_of_size(const std::string& display,
                                           const std::filesystem::path& relative, uint64_t size,
                                           const OutputNaming& naming) const;
  // Once the copy (`size` bytes, with the digest `digest`) is written as
  // `part_name` in the record's folder `folder_fd`: the version of its name
  // holding the same content, with true, or else the first free version
  // name, with false. The name is taken for the run. A version is the same
  // only when its bytes are the copy's, compared: the index's digest only
  // tells which version may be, and one the comparison proves wrong is
  // forgotten. `first_differs`: the copy was compared with the first
  // version (the name itself) as it arrived, and differed.
  std::pair<std::filesystem::path, bool> settle(OutputNaming& naming, int folder_fd,
                                                const std::string& part_name, uint64_t size,
                                                const std::string& digest, bool first_differs);
  // The folder held the copy of `display`: nothing is written.
  void found(const std::string& display, uint64_t size);

  // A cut file an earlier run left under `display` (`final_name` in the
  // record's folder), whose record declared `declared_size` bytes, goes to
  // `rebuilder` as a copy of the bytes from its start that sit where they
  // belong. Nothing when the index knows none, or the file changed since its
  // row was written. Once per name a run.
  void offer_cut_copy(CopyRebuilder& rebuilder, const std::string& display, int folder_fd,
                      const char* final_name, uint64_t declared_size);

 private:
  bool regular_file(const std::filesystem::path& path, uint64_t* size = nullptr) const;
  bool known_cut(const std::string& display) const;
  // The row of `display` keeps its size and time but not its digest, which
  // the disk proved wrong: it is hashed again when it is next needed.
  void forget_digest(const std::string& display);

  FileOps& ops_;
  FolderIndex::Note note_;
  FolderIndex index_;
  std::filesystem::path output_dir_;
  std::unordered_set<std::string> cut_in_folder_;  // by marks of runs gone
  std::unordered_set<std::string> cut_rows_;       // by the index, when it was opened
  std::unordered_set<std::string> offered_cut_;    // names offer_cut_copy answered
  std::vector<uint64_t> whole_keys_;               // FolderIndex::whole_name_keys, at open
  // Names whose file the folder held with this run's content, and its size.
  std::unordered_map<std::string, uint64_t> already_;
};

}  // namespace zarvin
