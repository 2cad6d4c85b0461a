// The settings file "Zirizozovi.ini" in the user's configuration folder,
// read and written with the profile rules: other sections and keys are
// kept, values are stored unquoted, a missing file, section or key reads as
// empty text. A value that would not read back as it is (a line break,
// spaces at its ends, a first '"') is stored quoted, with backslash
// escapes; every value reads back byte for byte.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "window/window_ops.h"

namespace varnotel {

// Where earlier releases kept the settings: the current working directory.
inline constexpr char kOldSettingsFile[] = "./Zirizozovi.ini";
inline constexpr char kSettingsSection[] = "DevIduzEzev";

// $XDG_CONFIG_HOME/Varnotel/Zirizozovi.ini, else
// $HOME/.config/Varnotel/Zirizozovi.ini; empty when neither variable gives
// an absolute folder. Nothing is created.
std::string SettingsFilePath();

// The file to read the settings from: SettingsFilePath(), or, while that
// does not exist yet, an old ./Zirizozovi.ini that does (read once: the
// next write goes to the new place only).
std::string SettingsFileToRead();

// Value of key in section of file, or empty text.
std::string GetProfileString(const std::string& file, const std::string& section, const std::string& key);
// Sets key in section of file, creating the file, section or key as needed
// and keeping everything else. Returns false when the file cannot be
// written (nothing else is reported).
bool WriteProfileString(const std::string& file, const std::string& section, const std::string& key,
                        const std::string& value);

// What the settings file holds.
struct SavedDirectories {
  std::string a;
  std::string b;
  bool full_checksums = false;
  // The exclusion lists of the window, as the user wrote them (A's first).
  std::array<std::string, 2> exclusion_texts;
  // The backups the window searches besides Directory B, in the order
  // chosen.
  std::vector<std::string> more_backups;
  // How many of the backups searched must hold a file for it to go
  // unlisted (1: any one).
  int copies = 1;
  bool has_geometry = false;  // the window's last place and size are known
  int x = 0, y = 0, width = 0, height = 0;
};
SavedDirectories ReadSettings();
// Stores the present texts of the two directory fields (creating the
// configuration folder). Returns false when the file cannot be written.
bool WriteSettings(WindowOps* dialog);
// Stores the window's exclusion lists as written (A's first). Returns false
// when the file cannot be written.
bool WriteExclusionSettings(const std::array<std::string, 2>& texts);
// Stores the backups the window searches besides Directory B and the
// copies asked for. A path holding a line break cannot be kept (the value
// is one path a line) and is left out. Returns false when the file cannot
// be written.
bool WriteMoreBackupSettings(const std::vector<std::string>& backups, int copies);
// Stores the window's place and size and the Full Checksums box, for the
// next interactive start.
bool WriteWindowSettings(int x, int y, int width, int height, bool full_checksums);

}  // namespace varnotel
