/*
 * Builds the throwaway folders, fixture files and crash scenes that tests run against. A TempDir
 * owns one unique folder from construction to destruction, and its writers take paths relative to
 * that folder. The other helpers work on plain paths, on the process environment or on a forked
 * child.
 */
#include "tests/test_support.h"

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

namespace varnotel::test {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/varnotel-test-XXXXXX";
  // mkdtemp replaces the X's in place, so pattern then holds the real folder name.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Make unreadable fixtures removable again before removing them.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    // The mode changes before increment opens the directory, so the walk can enter it. chmod
    // follows links, so symlinks are left out to spare targets outside the tree.
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) chmod(it->path().c_str(), 0700);
  }
  chmod(path_.c_str(), 0700);
  std::filesystem::remove_all(path_, ignored);
}

void TempDir::MakeDirs(const std::string& relative) const {
  std::filesystem::create_directories(path_ + "/" + relative);
}

void TempDir::WriteFile(const std::string& relative, const std::string& contents, int64_t mtime) const {
  std::string full = path_ + "/" + relative;
  std::filesystem::create_directories(std::filesystem::path(full).parent_path());
  {
    std::ofstream out(full, std::ios::binary | std::ios::trunc);
    out << contents;
  }
  // The stream is already closed here; a later flush would set the time to now again.
  if (mtime != kKeepTime) {
    timeval times[2] = {{static_cast<time_t>(mtime), 0}, {static_cast<time_t>(mtime), 0}};
    utimes(full.c_str(), times);
  }
}

void MakeDeepChain(const std::string& root, int depth, const std::string& name, const std::string& file,
                   const std::string& contents) {
  std::filesystem::create_directories(root);
  int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY);
  for (int i = 0; i < depth && fd >= 0; ++i) {
    mkdirat(fd, name.c_str(), 0755);
    // Each step opens one name relative to its parent, so no path grows with depth. A failed step
    // leaves fd negative and ends the loop.
    int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
    close(fd);
    fd = next;
  }
  if (fd < 0) throw std::runtime_error("deep chain");
  int out = openat(fd, file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (out >= 0) {
    if (write(out, contents.data(), contents.size()) < 0) {}
    struct timespec times[2] = {{77, 0}, {77, 0}};
    futimens(out, times);
    close(out);
  }
  close(fd);
}

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string UseFreshDataFolder() {
  static TempDir* data = nullptr;  // lives for the whole test process
  // A repeated call removes the previous folder, so paths returned earlier go stale.
  delete data;
  data = new TempDir();
  setenv("XDG_DATA_HOME", data->path().c_str(), 1);
  return data->path() + "/Varnotel";
}

bool KillAtTheMoment(const std::function<void(const std::function<void()>& killed_here)>& work) {
  int ready[2];
  if (pipe(ready) != 0) return false;
  const pid_t child = fork();
  if (child == 0) {
    close(ready[0]);
    work([&] {
      char byte = 1;
      (void)!write(ready[1], &byte, 1);
      pause();
    });
    // _exit skips exit handlers and the flushing of stdio buffers inherited from the parent.
    _exit(0);
  }
  // With the parent's write end closed, a child that exits without writing gives read end-of-file,
  // hence 0 and false, instead of blocking forever.
  close(ready[1]);
  char byte = 0;
  const bool reached = read(ready[0], &byte, 1) == 1;
  if (reached) kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  close(ready[0]);
  return reached;
}

}  // namespace varnotel::test
