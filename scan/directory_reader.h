// The two walks of a directory tree's scan: the count of its folders and
// files, on several threads, and the record of every file, depth first,
// entries in listing order.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "scan/exclusions.h"
#include "scan/file_record.h"
#include "window/side.h"
#include "window/window_ops.h"

namespace varnotel {

// Running counts of one walk, shared by every level of it.
struct WalkCounts {
  int files = 0;        // files counted (count) or recorded as new (record)
  int known = 0;        // files already in the catalogue (record)
  int directories = 0;  // directories entered below the root
  int64_t nonempty = 0;  // record: files of size > 0 recorded (new or known)
  uint64_t bytes = 0;    // record: the bytes of the files recorded
  ExcludedCounts excluded;  // record: what the patterns left out
  bool stopped = false;  // a newer search asked the worker to end; the walk is incomplete
};


// Most directory descriptors one walk keeps open; deeper levels are opened
// again from their child ("..") when the walk comes back up.
inline constexpr size_t kMaxOpenDirectories = 128;

// What a walk leaves out. An entry that the patterns exclude is neither
// counted nor recorded, and an excluded folder is not entered. The rows of
// a walked folder's excluded files go with those of its vanished files;
// with keep_rows they stay as they are, for another scan of the search
// whose tree holds the folder to decide.
struct WalkExclusions {
  const ExclusionSet* patterns = nullptr;  // nullptr: nothing is left out
  bool keep_rows = false;
};

// Both walks go through the tree below root (a tree path) alike. Symbolic
// links are followed; a directory already on the path from the root (same
// device and inode) is not entered again. Only regular files are counted
// and recorded; "Thumbs.db", FIFOs, sockets, devices and the catalogue's
// own files are skipped. A directory that cannot be listed is reported with
// a box and the walk goes on. Entries that exclusions leave out are skipped
// (see WalkExclusions). Each writes the side's progress fields and
// per-directory lines to dialog.

// Counts the files and directories of the tree into counts (files,
// directories, stopped), on the calling thread and up to helpers more.
void CountDirectory(Side side, const std::string& root, WindowOps* dialog, WalkCounts* counts,
                    const WalkExclusions& exclusions, unsigned helpers);

// Hands every file of the tree to recorder. Returns 0, or the errno of the
// last directory (at each level) that could not be read.
int ReadDirectory(Side side, const std::string& root, WindowOps* dialog, FileRecorder* recorder, WalkCounts* counts,
                  const WalkExclusions& exclusions = {});

}  // namespace varnotel
