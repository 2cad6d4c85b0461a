#include "scan/same_files.h"

#include <algorithm>
#include <map>

#include "platform/mutex.h"

namespace varnotel {
namespace {

// The notes of the latest search, guarded by notes_mutex: both walks of a
// search write them, the comparison takes them.
struct Notes {
  uint64_t search = 0;
  std::map<FileIdentity, std::string> linked_a;   // identity -> path
  std::vector<FileIdentity> linked_b;             // 16 bytes a file: B may link every file
  std::map<FileIdentity, std::string> folders_a;  // identity -> dirpath
  std::vector<FileIdentity> folders_b;
};
Mutex notes_mutex;
Notes notes GUARDED_BY(notes_mutex);

Notes& NotesOf(uint64_t search) REQUIRES(notes_mutex) {
  if (notes.search != search) notes = Notes{search, {}, {}, {}, {}};
  return notes;
}

}  // namespace

void NoteLinkedFile(uint64_t search, Side side, const FileIdentity& id, const std::string& path) {
  MutexLock lock(&notes_mutex);
  Notes& of = NotesOf(search);
  if (side == Side::kA) {
    of.linked_a.emplace(id, path);
  } else {
    of.linked_b.push_back(id);
  }
}

void NoteFolderIdentity(uint64_t search, Side side, const FileIdentity& id, const std::string& dirpath) {
  MutexLock lock(&notes_mutex);
  Notes& of = NotesOf(search);
  if (side == Side::kA) {
    of.folders_a.emplace(id, dirpath);
  } else {
    of.folders_b.push_back(id);
  }
}

void TakeSameFiles(uint64_t search, std::vector<SameFileOfA>* linked, std::vector<std::string>* shared_folders) {
  linked->clear();
  shared_folders->clear();
  Notes taken;
  {
    MutexLock lock(&notes_mutex);
    if (notes.search != search) return;
    taken = std::move(notes);
    notes = Notes{};
  }
  std::sort(taken.linked_b.begin(), taken.linked_b.end());
  std::sort(taken.folders_b.begin(), taken.folders_b.end());
  auto held = [](const std::vector<FileIdentity>& ids, const FileIdentity& id) {
    return std::binary_search(ids.begin(), ids.end(), id);
  };
  for (const auto& [id, path] : taken.linked_a)
    if (held(taken.linked_b, id)) linked->push_back({path, id});
  for (const auto& [id, dirpath] : taken.folders_a)
    if (held(taken.folders_b, id)) shared_folders->push_back(dirpath);
  std::sort(shared_folders->begin(), shared_folders->end());
}

}  // namespace varnotel
