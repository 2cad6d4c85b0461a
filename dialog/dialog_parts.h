// What the files of the main dialog share among themselves: the window's
// title, the buttons' looks and the controls' object names.
#pragma once

#include <QString>
#include <string>

#include "dialog/widgets.h"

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

// The object name of a control: its id's name ("IDC_GO"), which tests find it by.
const char* ObjectName(int id);

// The log box shows CR LF line ends as plain line breaks.
QString DisplayLine(const std::string& line);

// Interval at which the workers' field texts and log lines reach the window.
inline constexpr int kUpdateIntervalMs = 50;

}  // namespace varnotel
