#include "platform/platform.h"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>

namespace varnotel {
namespace {

// mkdir -p: creates every missing component; an existing directory is fine.
int MakeDirectories(const std::string& path) {
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos != path.size() && path[pos] != '/') continue;
    std::string part = path.substr(0, pos);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  }
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return errno;
  return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

}  // namespace

int LocalDataFolder(std::string* folder) {
  std::string base;
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg != nullptr && xdg[0] == '/') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] != '/') return ENOENT;
    base = std::string(home) + "/.local/share";
  }
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  std::string path = base + "/Varnotel";
  int rc = MakeDirectories(path);
  if (rc != 0) return rc;
  *folder = path;
  return 0;
}

}  // namespace varnotel
