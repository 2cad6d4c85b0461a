// What the files of the main dialog share among themselves: the window's
// title, the buttons' looks and the controls' object names.
#pragma once

#include <QIcon>
#include <QString>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dialog/widgets.h"

class QTreeWidgetItem;

namespace varnotel {

// The title rides with the field texts under an id no control has.
inline constexpr int kTitleUpdate = -1;
// What the running search compares, shown in the title beside its phase.
inline constexpr int kSubjectUpdate = -2;
inline constexpr char kWindowTitle[] = "Varnotel - Version " VARNOTEL_VERSION;

extern const ColouredButton::Look kPickLook;
extern const ColouredButton::Look kSwapLook;
extern const ColouredButton::Look kClearLook;
extern const ColouredButton::Look kGreenLook;
extern const ColouredButton::Look kExcludeLook;

// Varnotel's icon at 48 and 256 pixels, for the window and the application.
QIcon WindowIcon();

// The object name of a control: its id's name ("IDC_GO"), which tests find it by.
const char* ObjectName(int id);

// The copy's counter: "Copied: 5 of 6", with "(1 not copied)" after it
// once any file was not.
std::string CopyStatusText(int copied, int not_copied, int total);

// Places of texts in the user's collation (letter case ignored, numbers by
// their value: "IMG_2" before "IMG_10"), as ShownResults.text_ranking gives them.
std::vector<uint32_t> CollatedRanks(const std::vector<std::string_view>& texts, const std::vector<uint32_t>& groups);

// A file of the results list was copied into one more backup (the backup's
// path) and is still short of the copies asked for: its count and tooltip
// say so.
void NoteResultCopied(QTreeWidgetItem* item, int held, const std::string& backup);

// The count above the results list: "3 files of A are in no backup".
QString ResultCountText(size_t count);

// The log box shows CR LF line ends as plain line breaks.
QString DisplayLine(const std::string& line);

// Interval at which the workers' field texts and log lines reach the window.
inline constexpr int kUpdateIntervalMs = 50;

}  // namespace varnotel
