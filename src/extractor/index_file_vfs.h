// The folder index's own files (the database, its log and the log's shared
// memory) reached through `FileOps`, as an SQLite VFS: a fault or a power cut
// a test injects there reaches SQLite as it would from the disk. The files
// are all in one folder, opened once; SQLite's names are taken by their last
// component in it, so that no path is followed again. Locks are those of
// SQLite's own VFS, on the same bytes, so that another process reading the
// index with that VFS takes turns with this one.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>

namespace zarvin {

class FileOps;

class IndexFileVfs {
 public:
  // Registers the VFS for the files in the folder open as `folder`
  // (borrowed: it must stay open as long as the VFS), under a name of its
  // own; `ops` must outlive it.
  IndexFileVfs(FileOps& ops, int folder);
  // Unregisters it: every connection that used it must be closed first.
  ~IndexFileVfs();
  IndexFileVfs(const IndexFileVfs&) = delete;
  IndexFileVfs& operator=(const IndexFileVfs&) = delete;

  // What `sqlite3_open_v2` takes as the VFS's name.
  const char* name() const;
  // How many calls of the disk have failed so far (a lock another holds is
  // no failure): SQLite may report a page it could not read as a damaged
  // file, and this tells the two apart.
  uint64_t failures() const;

  struct Context;

 private:
  std::unique_ptr<Context> context_;
};

}  // namespace zarvin
