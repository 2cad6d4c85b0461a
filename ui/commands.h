// The dialog's commands that do not depend on the window toolkit: GO with
// its write probe, and the close sequence. Window thread.
#pragma once

#include "window/window_ops.h"

namespace varnotel {

// Appends "hello from Varnotel" to "New Doc.txt" in the data folder and
// logs where; a failure is shown in a box and the search still starts.
void WriteProbe(WindowOps* dialog);

// GO: the write probe, the results list cleared, and a new search started
// (ending any earlier one).
void OnGo(WindowOps* dialog);

// Clear DB: the catalogue emptied, never under a running search (see
// DoClearCatalogue).
void OnClearDb(WindowOps* dialog);

// The close sequence: the log falls silent, the two directories are saved
// to the settings file. The caller then ends the dialog.
void CloseSequence(WindowOps* dialog);

}  // namespace varnotel
