// Files that both trees of a search hold as one and the same file, not as
// two copies: a hard link in each tree, or a folder that both reach (the
// same folder mounted twice, a bind mount). The walks note what they meet;
// the comparison asks after the files of A it counted as backed up.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "window/side.h"

namespace varnotel {

struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  auto operator<=>(const FileIdentity&) const = default;
};

// A file with more than one link, met by a record walk of search: of A
// with its path (A's are few, and the comparison names them), of B only
// its identity (a backup of hard-linked snapshots links every file).
void NoteLinkedFile(uint64_t search, Side side, const FileIdentity& id, const std::string& path);
// A folder entered by a record walk of search (dirpath with its final '/').
void NoteFolderIdentity(uint64_t search, Side side, const FileIdentity& id, const std::string& dirpath);

// A file of A that B holds as the same file.
struct SameFileOfA {
  std::string path;  // in A
  FileIdentity id;
};

// What the walks of search noted: the linked files of A that B also holds,
// and A's folders that B reaches too (each as A's dirpath), whose files are
// all B's as well. Forgets the notes of earlier searches. Any thread.
void TakeSameFiles(uint64_t search, std::vector<SameFileOfA>* linked, std::vector<std::string>* shared_folders);

}  // namespace varnotel
