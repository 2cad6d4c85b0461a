#include "platform/platform.h"

#include <cerrno>
#include <climits>
#include <unistd.h>
#include <vector>

namespace varnotel {

std::string CurrentDirectory(int* error) {
  std::vector<char> buffer(PATH_MAX);
  while (getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) {
      *error = errno;
      return std::string();
    }
    buffer.resize(buffer.size() * 2);
  }
  *error = 0;
  return std::string(buffer.data());
}

std::string AbsoluteTidyPath(const std::string& path) {
  std::string joined = path;
  if (joined.empty() || joined[0] != '/') {
    int error = 0;
    std::string cwd = CurrentDirectory(&error);
    joined = joined.empty() ? cwd : cwd + "/" + joined;
  }
  std::string tidy;
  size_t pos = 0;
  while (pos < joined.size()) {
    size_t next = joined.find('/', pos);
    if (next == std::string::npos) next = joined.size();
    std::string part = joined.substr(pos, next - pos);
    if (!part.empty() && part != ".") tidy += "/" + part;
    pos = next + 1;
  }
  return tidy.empty() ? "/" : tidy;
}

}  // namespace varnotel
