// Small helpers for Varnotel's tests: temporary folders and fixture trees.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace varnotel::test {

// A temporary folder, removed with everything in it when destroyed.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // path() + "/" + relative
  std::string operator/(const std::string& relative) const { return path_ + "/" + relative; }

  // Creates the directories of relative (like mkdir -p) below path().
  void MakeDirs(const std::string& relative) const;
  // Writes a file (creating its folders) with the given contents and, when
  // mtime is not kKeepTime, that modification time in seconds.
  static constexpr int64_t kKeepTime = INT64_MIN;
  void WriteFile(const std::string& relative, const std::string& contents, int64_t mtime = kKeepTime) const;

 private:
  std::string path_;
};

// Below root (created if missing), a chain of depth directories all named
// name, with a file of the given contents at the bottom. Works past the
// path-length limit.
void MakeDeepChain(const std::string& root, int depth, const std::string& name, const std::string& file,
                   const std::string& contents);

// Runs work in a child process and kills the child with SIGKILL, as a
// crash would, once it calls the function it is given (which then does not
// return). False when the child ended without calling it.
bool KillAtTheMoment(const std::function<void(const std::function<void()>& killed_here)>& work);

// Reads a whole file; empty when it cannot be read.
std::string ReadWholeFile(const std::string& path);

// Points the per-user data folder (XDG_DATA_HOME) at a fresh temporary
// folder for the rest of the process and returns the data folder path
// ("<tmp>/Varnotel").
std::string UseFreshDataFolder();

}  // namespace varnotel::test
