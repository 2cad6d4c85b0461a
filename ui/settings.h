// The settings file "./Zirizozovi.ini" in the current working directory,
// read and written with the profile rules: other sections and keys are
// kept, values are stored unquoted, a missing file, section or key reads as
// empty text.
#pragma once

#include <string>

#include "ui/window_ops.h"

namespace varnotel {

inline constexpr char kSettingsFile[] = "./Zirizozovi.ini";
inline constexpr char kSettingsSection[] = "DevIduzEzev";

// Value of key in section of file, or empty text.
std::string GetProfileString(const std::string& file, const std::string& section, const std::string& key);
// Sets key in section of file, creating the file, section or key as needed
// and keeping everything else. Returns false when the file cannot be
// written (nothing else is reported).
bool WriteProfileString(const std::string& file, const std::string& section, const std::string& key,
                        const std::string& value);

// The two directories as the settings file holds them.
struct SavedDirectories {
  std::string a;
  std::string b;
};
SavedDirectories ReadSettings();
// Stores the present texts of the two directory fields.
void WriteSettings(WindowOps* dialog);

}  // namespace varnotel
