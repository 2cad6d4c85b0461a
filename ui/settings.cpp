#include "ui/settings.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

#include "ui/control_ids.h"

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

bool SameName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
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
    if (in_section && KeyOf(line, &name, &value) && SameName(name, key)) return LimitPathText(value);
  }
  return std::string();
}

bool WriteProfileString(const std::string& file, const std::string& section, const std::string& key,
                        const std::string& value) {
  std::vector<std::string> lines = ReadLines(file);
  const std::string entry = key + "=" + value;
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
  // Written beside the file and renamed over it, so a failed write never
  // leaves half a settings file.
  const std::string temporary = file + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    for (const std::string& line : lines) out << line << "\r\n";
    out.flush();
    if (!out) {
      std::remove(temporary.c_str());
      return false;
    }
  }
  if (std::rename(temporary.c_str(), file.c_str()) != 0) {
    std::remove(temporary.c_str());
    return false;
  }
  return true;
}

SavedDirectories ReadSettings() {
  return {GetProfileString(kSettingsFile, kSettingsSection, "PathDirA"),
          GetProfileString(kSettingsFile, kSettingsSection, "PathDirB")};
}

void WriteSettings(WindowOps* dialog) {
  std::string a = dialog->GetDirectoryText(IDC_PATH_A);
  std::string b = dialog->GetDirectoryText(IDC_PATH_B);
  WriteProfileString(kSettingsFile, kSettingsSection, "PathDirA", a);
  WriteProfileString(kSettingsFile, kSettingsSection, "PathDirB", b);
}

}  // namespace varnotel
