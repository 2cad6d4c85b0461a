// Files that both trees of a search hold as one and the same file, not as
// two copies: a hard link in each tree, or a folder that both reach (the
// same folder mounted twice, a bind mount). The walks note what they meet;
// the comparison asks after the files of A it counted as backed up.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/mutex.h"
#include "window/side.h"

namespace varnotel {

struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  auto operator<=>(const FileIdentity&) const = default;
};

// A file of A that B holds as the same file.
struct SameFileOfA {
  std::string path;  // in A
  FileIdentity id;
};

// What the record walks of one search met, kept for its comparison. Any
// thread.
class SameFileNotes {
 public:
  // A file with more than one link: of A with its path (A's are few, and
  // the comparison names them), of B only its identity (a backup of
  // hard-linked snapshots links every file).
  void NoteLinkedFile(Side side, const FileIdentity& id, const std::string& path) EXCLUDES(mutex_);
  // The same for many linked files of B at once.
  void NoteLinkedFilesOfB(const std::vector<FileIdentity>& ids) EXCLUDES(mutex_);
  // A folder entered (dirpath with its final '/').
  void NoteFolderIdentity(Side side, const FileIdentity& id, const std::string& dirpath) EXCLUDES(mutex_);

  // The linked files of A that B also holds, and A's folders that B reaches
  // too (each as A's dirpath), whose files are all B's as well. Taken once:
  // the notes are forgotten.
  void Take(std::vector<SameFileOfA>* linked, std::vector<std::string>* shared_folders) EXCLUDES(mutex_);

 private:
  struct Notes {
    std::map<FileIdentity, std::string> linked_a;   // identity -> path
    std::vector<FileIdentity> linked_b;             // 16 bytes a file: B may link every file
    std::map<FileIdentity, std::string> folders_a;  // identity -> dirpath
    std::vector<FileIdentity> folders_b;
  };
  Mutex mutex_;
  Notes notes_ GUARDED_BY(mutex_);
};

}  // namespace varnotel
