#include "platform/platform.h"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/system_calls.h"

namespace varnotel {
// mkdir -p: creates every missing component; an existing directory is fine.
int MakeDirectories(const std::string& path) {
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos != path.size() && path[pos] != '/') continue;
    std::string part = path.substr(0, pos);
    if (Sys().mkdirat(AT_FDCWD, part.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  }
  struct stat st {};
  if (Sys().fstatat(AT_FDCWD, path.c_str(), &st, 0) != 0) return errno;
  return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

std::string UserBaseFolder(const char* variable, const char* below_home) {
  std::string base;
  const char* given = std::getenv(variable);
  if (given != nullptr && given[0] == '/') {
    base = given;
  } else {
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] != '/') return std::string();
    base = std::string(home) + "/" + below_home;
  }
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return base;
}

namespace {

// The folder holds the catalogue and the log, full of the user's file
// names: a folder of an earlier release that others could read is made the
// owner's alone. A folder of another user is left as it is.
void KeepFolderPrivate(const std::string& path) {
  struct stat st {};
  if (Sys().fstatat(AT_FDCWD, path.c_str(), &st, 0) != 0 || (st.st_mode & 077) == 0 || st.st_uid != geteuid())
    return;
  const UniqueFd folder(Sys().openat(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  if (folder.valid()) Sys().fchmod(folder.get(), st.st_mode & 0700);
}

}  // namespace

int LocalDataFolder(std::string* folder) {
  const std::string base = UserBaseFolder("XDG_DATA_HOME", ".local/share");
  if (base.empty()) return ENOENT;
  std::string path = base + "/Varnotel";
  int rc = MakeDirectories(path);
  if (rc != 0) return rc;
  KeepFolderPrivate(path);
  *folder = path;
  return 0;
}

}  // namespace varnotel
