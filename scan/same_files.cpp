/*
 * Gathers the file and folder identities noted for both sides under one lock, then intersects
 * them: each identity in A's maps is looked up by binary search in B's sorted vector.
 */
#include "scan/same_files.h"

#include <algorithm>

namespace varnotel {

void SameFileNotes::NoteLinkedFile(Side side, const FileIdentity& id, const std::string& path) {
  MutexLock lock(&mutex_);
  if (side == Side::kA) {
    // The first path noted for an identity stays: if x and then y are noted with the same id, Take
    // reports x alone.
    notes_.linked_a.emplace(id, path);
  } else {
    notes_.linked_b.push_back(id);
  }
}

void SameFileNotes::NoteLinkedFilesOfB(const std::vector<FileIdentity>& ids) {
  MutexLock lock(&mutex_);
  notes_.linked_b.insert(notes_.linked_b.end(), ids.begin(), ids.end());
}

void SameFileNotes::NoteFolderIdentity(Side side, const FileIdentity& id, const std::string& dirpath) {
  MutexLock lock(&mutex_);
  if (side == Side::kA) {
    notes_.folders_a.emplace(id, dirpath);
  } else {
    notes_.folders_b.push_back(id);
  }
}

void SameFileNotes::Take(std::vector<SameFileOfA>* linked, std::vector<std::string>* shared_folders) {
  linked->clear();
  shared_folders->clear();
  Notes taken;
  {
    MutexLock lock(&mutex_);
    taken = std::move(notes_);
    // A moved-from container has no guaranteed content, so later notes need a fresh object to
    // start from empty.
    notes_ = Notes{};
  }
  // B's side is sorted only where A has something to look up in it: a
  // backup of hard-linked snapshots links every one of its files.
  if (!taken.linked_a.empty()) std::sort(taken.linked_b.begin(), taken.linked_b.end());
  if (!taken.folders_a.empty()) std::sort(taken.folders_b.begin(), taken.folders_b.end());
  // Needs ids sorted; duplicates in it do no harm.
  auto held = [](const std::vector<FileIdentity>& ids, const FileIdentity& id) {
    return std::binary_search(ids.begin(), ids.end(), id);
  };
  for (const auto& [id, path] : taken.linked_a)
    if (held(taken.linked_b, id)) linked->push_back({path, id});
  for (const auto& [id, dirpath] : taken.folders_a)
    if (held(taken.folders_b, id)) shared_folders->push_back(dirpath);
  // The map yields folders by device and inode; this puts them in path order, while linked keeps
  // identity order.
  std::sort(shared_folders->begin(), shared_folders->end());
}

}  // namespace varnotel
