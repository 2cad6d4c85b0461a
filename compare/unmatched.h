// The comparison: every file of tree A without a copy anywhere in tree B.
#pragma once

#include <cstddef>
#include <string>

#include "platform/status.h"
#include "scan/exclusions.h"
#include "scan/scan_worker.h"
#include "window/window_ops.h"

namespace varnotel {

// Rows of candidates read and hashed at a time (10,000); tests make it small.
void SetCandidateSliceForTest(int rows);

// Tests: each side's rows are read in this many ranges of keys, however
// few rows the catalogue holds (0: as many as the cores allow, and only
// for a catalogue large enough to be worth it).
void SetRowReadRangesForTest(size_t ranges);

// Tests: with refuse, every read of checksum candidates after a side's
// first slice is refused, as when another program holds the catalogue past
// the time waited for it.
void RefuseLaterCandidateSlicesForTest(bool refuse);

// Puts every value a search shares across the subsystems back to how a
// fresh process has it: the catalogue closed, the log, the unread items,
// the scans' and the workers' state, the results, the window port's mode
// and the candidate slice. For tests, with no search running.
void ResetSearchStateForTest();

// Body of the comparison worker: done, no order for a null work order, or
// stopped when a newer search ended it. In a single search it closes the
// dialog when done.
WorkerEnd CompareWorker(WorkOrder order);

// Reads the catalogue rows of the search's trees (copied into the side
// tables filesA and filesB where checksums are to be computed: every row in
// Full mode, those of the sizes left to hash in normal mode), has the
// checksums hashed that the mode needs, and replaces ShownResults.rows with the
// files of A that have no copy in B, which it then shows. A file of A
// counts as copied when a file of B has its size and checksum; in normal
// mode also when either checksum is missing and the times are equal.
// Returns ok with the number of result rows in *rows (when given); stopped
// when a newer search ended the worker first; damaged (no result kept) when
// the catalogue turned out to be damaged; changed (no result kept) when
// another program changed the catalogue's rows of the two trees during the
// search. No row of what the request's exclusions leave out of a side takes
// part, whatever the catalogue still holds (see ScanTree).
Status FindUnmatchedFiles(Search& search, WindowOps* dialog, int* rows = nullptr);

}  // namespace varnotel
