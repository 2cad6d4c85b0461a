#include "ui/settings.h"

#include <cstdlib>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "log/log.h"
#include "platform/file_read.h"
#include "platform/platform.h"
#include "platform/system_calls.h"
#include "window/control_ids.h"

namespace varnotel {
namespace {

std::vector<std::string> ReadLines(const std::string& file) {
  std::vector<std::string> lines;
  std::ifstream in(file, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

std::string Trim(const std::string& text) {
  size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string::npos) return std::string();
  size_t end = text.find_last_not_of(" \t");
  return text.substr(begin, end - begin + 1);
}

// The section named by a "[name]" line, or nothing for other lines.
bool SectionOf(const std::string& line, std::string* name) {
  std::string trimmed = Trim(line);
  if (trimmed.size() < 2 || trimmed.front() != '[') return false;
  size_t close = trimmed.find(']');
  if (close == std::string::npos) return false;
  *name = Trim(trimmed.substr(1, close - 1));
  return true;
}

// Key and value of a "key=value" line; false for other lines.
bool KeyOf(const std::string& line, std::string* key, std::string* value) {
  size_t equals = line.find('=');
  if (equals == std::string::npos) return false;
  *key = Trim(line.substr(0, equals));
  *value = line.substr(equals + 1);
  return !key->empty();
}

// A value is written as it is, the way earlier releases wrote every value
// and read them back, unless that would not read back the same: a line
// break would end it (and could start a key of its own), and an editor may
// drop spaces at its ends. Such a value, and one that starts with '"', is
// written between quotes with the escapes of log lines (\" \\ \n \r \t
// \xHH); every other byte, non-UTF-8 ones included, as it is. A value of an
// earlier release reads as before unless it is itself a valid quoted text.
bool NeedsQuotes(const std::string& value) {
  if (value.empty()) return false;
  if (value.front() == '"' || value.front() == ' ' || value.front() == '\t' || value.back() == ' ' ||
      value.back() == '\t')
    return true;
  for (unsigned char c : value)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

std::string ValueText(const std::string& value) {
  return NeedsQuotes(value) ? "\"" + EscapeName(value) + "\"" : value;
}

// The value a quoted text stands for; false when text is not one (then it
// is a plain value).
bool Unquote(const std::string& text, std::string* value) {
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') return false;
  std::string out;
  for (size_t i = 1; i + 1 < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') return false;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (i + 2 >= text.size()) return false;  // the closing quote is not an escape's character
    switch (text[++i]) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'x': {
        if (i + 3 >= text.size()) return false;
        const std::optional<char> byte = HexByte(text[i + 1], text[i + 2]);
        if (!byte) return false;
        out += *byte;
        i += 2;
        break;
      }
      default: return false;
    }
  }
  *value = std::move(out);
  return true;
}

std::string ValueOf(const std::string& text) {
  std::string value;
  return Unquote(text, &value) ? value : text;
}

bool SameName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Puts text in place of file's contents. Written beside the file and
// renamed over it, so a failed write never leaves half a settings file.
// The file names the user's folders: it is made readable by its owner only,
// whatever the umask (a leftover of a failed write, which may have another
// mode, is removed first).
bool ReplaceFile(const std::string& file, const std::string& text) {
  const std::string temporary = file + ".tmp";
  Sys().unlinkat(AT_FDCWD, temporary.c_str(), 0);
  UniqueFd out(Sys().openat(AT_FDCWD, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!out.valid()) return false;
  const bool written = WriteAllBytes(out.get(), text.data(), text.size()) && Sys().close(out.release()) == 0;
  if (!written || Sys().renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, file.c_str(), 0) != 0) {
    Sys().unlinkat(AT_FDCWD, temporary.c_str(), 0);
    return false;
  }
  return true;
}

}  // namespace

std::string GetProfileString(const std::string& file, const std::string& section, const std::string& key) {
  std::string current;
  bool in_section = false;
  for (const std::string& line : ReadLines(file)) {
    if (SectionOf(line, &current)) {
      in_section = SameName(current, section);
      continue;
    }
    std::string name, value;
    if (in_section && KeyOf(line, &name, &value) && SameName(name, key)) return LimitPathText(ValueOf(value));
  }
  return std::string();
}

bool WriteProfileString(const std::string& file, const std::string& section, const std::string& key,
                        const std::string& value) {
  std::vector<std::string> lines = ReadLines(file);
  const std::string entry = key + "=" + ValueText(value);
  std::string current;
  bool in_section = false;
  bool written = false;
  size_t section_end = lines.size();  // where a missing key of the section goes
  bool found_section = false;
  for (size_t i = 0; i < lines.size() && !written; ++i) {
    if (SectionOf(lines[i], &current)) {
      if (in_section) {
        section_end = i;
        break;
      }
      in_section = SameName(current, section);
      if (in_section) found_section = true;
      continue;
    }
    std::string name, old_value;
    if (in_section && KeyOf(lines[i], &name, &old_value) && SameName(name, key)) {
      lines[i] = entry;
      written = true;
    }
    if (in_section && !Trim(lines[i]).empty()) section_end = i + 1;
  }
  if (!written) {
    if (found_section) {
      lines.insert(lines.begin() + static_cast<long>(section_end), entry);
    } else {
      lines.push_back("[" + section + "]");
      lines.push_back(entry);
    }
  }
  std::string text;
  for (const std::string& line : lines) text += line + "\r\n";
  return ReplaceFile(file, text);
}

std::string SettingsFilePath() {
  const std::string base = UserBaseFolder("XDG_CONFIG_HOME", ".config");
  return base.empty() ? base : base + "/Varnotel/Zirizozovi.ini";
}

std::string SettingsFileToRead() {
  const std::string file = SettingsFilePath();
  struct stat st {};
  if (!file.empty() && Sys().fstatat(AT_FDCWD, file.c_str(), &st, 0) == 0) return file;
  if (Sys().fstatat(AT_FDCWD, kOldSettingsFile, &st, 0) == 0 && S_ISREG(st.st_mode)) return kOldSettingsFile;
  return file;
}

namespace {

// The settings file, its folder made where missing; empty when there is no
// place for it.
std::string SettingsFileToWrite() {
  const std::string file = SettingsFilePath();
  if (file.empty()) return file;
  MakeDirectories(file.substr(0, file.rfind('/')));  // a failure shows when the file is written
  return file;
}

bool ReadNumber(const std::string& file, const char* key, int* value) {
  const std::string text = GetProfileString(file, kSettingsSection, key);
  if (text.empty()) return false;
  char* end = nullptr;
  const long number = std::strtol(text.c_str(), &end, 10);
  if (*end != '\0' || number < -100000 || number > 100000) return false;
  *value = static_cast<int>(number);
  return true;
}

}  // namespace

SavedDirectories ReadSettings() {
  const std::string file = SettingsFileToRead();
  SavedDirectories saved;
  if (file.empty()) return saved;
  saved.a = GetProfileString(file, kSettingsSection, "PathDirA");
  saved.b = GetProfileString(file, kSettingsSection, "PathDirB");
  saved.full_checksums = GetProfileString(file, kSettingsSection, "FullChecksums") == "1";
  saved.exclusion_texts = {GetProfileString(file, kSettingsSection, "ExcludeA"),
                           GetProfileString(file, kSettingsSection, "ExcludeB")};
  std::string more = GetProfileString(file, kSettingsSection, "MoreBackups");
  for (size_t start = 0; start < more.size();) {
    size_t end = more.find('\n', start);
    if (end == std::string::npos) end = more.size();
    if (end > start) saved.more_backups.push_back(more.substr(start, end - start));
    start = end + 1;
  }
  if (!ReadNumber(file, "CopiesWanted", &saved.copies) || saved.copies < 1) saved.copies = 1;
  saved.has_geometry = ReadNumber(file, "WindowX", &saved.x) && ReadNumber(file, "WindowY", &saved.y) &&
                       ReadNumber(file, "WindowWidth", &saved.width) &&
                       ReadNumber(file, "WindowHeight", &saved.height) && saved.width > 0 && saved.height > 0;
  return saved;
}

bool WriteSettings(WindowOps* dialog) {
  std::string a = dialog->GetDirectoryText(IDC_PATH_A);
  std::string b = dialog->GetDirectoryText(IDC_PATH_B);
  const std::string file = SettingsFileToWrite();
  if (file.empty()) return false;
  return WriteProfileString(file, kSettingsSection, "PathDirA", a) &&
         WriteProfileString(file, kSettingsSection, "PathDirB", b);
}

bool WriteExclusionSettings(const std::array<std::string, 2>& texts) {
  const std::string file = SettingsFileToWrite();
  if (file.empty()) return false;
  return WriteProfileString(file, kSettingsSection, "ExcludeA", texts[0]) &&
         WriteProfileString(file, kSettingsSection, "ExcludeB", texts[1]);
}

bool WriteMoreBackupSettings(const std::vector<std::string>& backups, int copies) {
  const std::string file = SettingsFileToWrite();
  if (file.empty()) return false;
  std::string value;
  for (const std::string& backup : backups) {
    if (backup.empty() || backup.find('\n') != std::string::npos) continue;
    value += (value.empty() ? "" : "\n") + backup;
  }
  return WriteProfileString(file, kSettingsSection, "MoreBackups", value) &&
         WriteProfileString(file, kSettingsSection, "CopiesWanted", std::to_string(copies));
}

bool WriteWindowSettings(int x, int y, int width, int height, bool full_checksums) {
  const std::string file = SettingsFileToWrite();
  if (file.empty()) return false;
  bool written = true;
  const std::pair<const char*, std::string> values[] = {
      {"WindowX", std::to_string(x)},         {"WindowY", std::to_string(y)},
      {"WindowWidth", std::to_string(width)}, {"WindowHeight", std::to_string(height)},
      {"FullChecksums", full_checksums ? "1" : "0"}};
  for (const auto& [key, value] : values) written = WriteProfileString(file, kSettingsSection, key, value) && written;
  return written;
}

}  // namespace varnotel
