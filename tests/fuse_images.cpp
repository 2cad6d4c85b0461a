#include "tests/fuse_images.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sstream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "tests/test_support.h"

extern char** environ;

namespace varnotel::test {
namespace {

constexpr off_t kImageBytes = 32 << 20;
constexpr auto kPollInterval = std::chrono::milliseconds(10);
constexpr auto kMountWait = std::chrono::seconds(10);
constexpr auto kBusyWait = std::chrono::seconds(5);
constexpr auto kDriverEndWait = std::chrono::seconds(10);

using Clock = std::chrono::steady_clock;

// The tool's full path, looked for on PATH and in the system folders (which
// a test's PATH may lack); empty when absent.
std::string FindTool(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string folders = std::string(path != nullptr ? path : "") + ":/usr/sbin:/sbin:/usr/bin:/bin";
  std::istringstream in(folders);
  std::string folder;
  while (std::getline(in, folder, ':')) {
    if (folder.empty()) continue;
    const std::string full = folder + "/" + name;
    if (access(full.c_str(), X_OK) == 0) return full;
  }
  return "";
}

std::vector<char*> Argv(std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  return argv;
}

// Runs a tool to its end with its output (standard output and error) in
// *output. Returns its exit status, or -1 when it could not be started or
// was killed.
int RunTool(std::vector<std::string> args, std::string* output) {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  std::vector<char*> argv = Argv(args);
  const int error = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_fds[1]);
  char buffer[4096];
  ssize_t got = 0;
  while ((got = read(pipe_fds[0], buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR))
    if (got > 0) output->append(buffer, static_cast<size_t>(got));
  close(pipe_fds[0]);
  if (error != 0) {
    *output += args[0] + ": " + std::strerror(error);
    return -1;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Starts a driver that stays in the foreground, its output appended to log.
pid_t StartDriver(std::vector<std::string> args, const std::string& log) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = -1;
  std::vector<char*> argv = Argv(args);
  const int error = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return error == 0 ? pid : -1;
}

// True once pid has ended (and is reaped).
bool Ended(pid_t pid) {
  int status = 0;
  const pid_t got = waitpid(pid, &status, WNOHANG);
  return got == pid || (got < 0 && errno == ECHILD);
}

// The end of the driver's log, to say why a mount failed.
std::string Tail(const std::string& log) {
  constexpr size_t kTailBytes = 600;
  const std::string text = ReadWholeFile(log);
  return text.size() <= kTailBytes ? text : text.substr(text.size() - kTailBytes);
}

bool IsMountedAt(const std::string& at) {
  struct stat folder {}, parent {};
  return stat(at.c_str(), &folder) == 0 && stat((at + "/..").c_str(), &parent) == 0 && folder.st_dev != parent.st_dev;
}

struct KindTools {
  const char* mkfs;
  const char* driver;
  const char* package;
  bool loop_device;  // served from a loop device, as a plugged-in disk is
};

KindTools ToolsOf(MountedImage::Kind kind) {
  switch (kind) {
    case MountedImage::Kind::kExfat:
      return {"mkfs.exfat", "mount.exfat-fuse", "exfatprogs exfat-fuse", true};
    case MountedImage::Kind::kFat:
      return {"mkfs.vfat", "fusefat", "dosfstools fusefat", false};
    case MountedImage::Kind::kNtfs:
      return {"mkntfs", "ntfs-3g", "ntfs-3g", true};
  }
  return {};
}

std::vector<std::string> MakeFileSystem(MountedImage::Kind kind, const std::string& mkfs, const std::string& image,
                                        const std::string& label) {
  switch (kind) {
    case MountedImage::Kind::kExfat:
      return {mkfs, "-L", label, image};
    case MountedImage::Kind::kFat:
      return {mkfs, "-n", label, image};
    case MountedImage::Kind::kNtfs:
      return {mkfs, "-F", "-Q", "-L", label, image};
  }
  return {};
}

// Each driver in the foreground: exfat-fuse has no other way than its
// debug output, fusefat needs rw+ to write.
std::vector<std::string> DriverCommand(MountedImage::Kind kind, const std::string& driver, const std::string& device,
                                       const std::string& at) {
  switch (kind) {
    case MountedImage::Kind::kExfat:
      return {driver, "-d", device, at};
    case MountedImage::Kind::kFat:
      return {driver, "-f", "-o", "rw+", device, at};
    case MountedImage::Kind::kNtfs:
      return {driver, "-o", "no_detach", device, at};
  }
  return {};
}

// Creates folder/<kind>-N.img for the first N not taken.
std::string NewImage(MountedImage::Kind kind, const std::string& folder, std::string* why_not) {
  for (int n = 1; n < 1000; ++n) {
    const std::string stem = folder + "/" + MountedImage::Name(kind) + "-" + std::to_string(n);
    const int fd = open((stem + ".img").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0 || ftruncate(fd, kImageBytes) != 0) {
      *why_not = "cannot make an image in " + folder + ": " + std::strerror(errno);
      if (fd >= 0) close(fd);
      return "";
    }
    close(fd);
    return stem + ".img";
  }
  *why_not = "no free image name in " + folder;
  return "";
}

}  // namespace

const char* MountedImage::Name(Kind kind) {
  switch (kind) {
    case Kind::kExfat:
      return "exfat";
    case Kind::kFat:
      return "fat";
    case Kind::kNtfs:
      return "ntfs";
  }
  return "?";
}

MountedImage::MountedImage(Kind kind, std::string image, std::string log)
    : kind_(kind), image_(std::move(image)), log_(std::move(log)) {}

std::unique_ptr<MountedImage> MountedImage::Make(Kind kind, const std::string& folder, std::string* why_not,
                                                 const std::string& label) {
  if (access("/dev/fuse", F_OK) != 0) {
    *why_not = "no /dev/fuse on this machine";
    return nullptr;
  }
  if (access("/dev/fuse", R_OK | W_OK) != 0) {
    *why_not = "no read-write access to /dev/fuse (the FUSE images need root)";
    return nullptr;
  }
  const KindTools tools = ToolsOf(kind);
  std::vector<std::string> needed = {tools.mkfs, tools.driver};
  if (tools.loop_device) needed.push_back("losetup");
  for (const std::string& tool : needed) {
    if (FindTool(tool).empty()) {
      *why_not = tool + " not found (Debian packages: " + tools.package + ")";
      return nullptr;
    }
  }
  const std::string image = NewImage(kind, folder, why_not);
  if (image.empty()) return nullptr;
  const std::string stem = image.substr(0, image.size() - 4);
  std::unique_ptr<MountedImage> made(new MountedImage(kind, image, stem + ".log"));
  std::string output;
  if (RunTool(MakeFileSystem(kind, FindTool(tools.mkfs), image, label), &output) != 0) {
    *why_not = std::string(tools.mkfs) + " failed: " + output;
    return nullptr;
  }
  if (!made->Mount(stem, why_not)) return nullptr;
  return made;
}

MountedImage::~MountedImage() {
  Unmount();
  unlink(image_.c_str());
  unlink(log_.c_str());
  for (const std::string& folder : made_folders_) rmdir(folder.c_str());
}

bool MountedImage::Mount(const std::string& at, std::string* why_not) {
  if (!Unmount()) {
    *why_not = "still mounted at " + mount_point_;
    return false;
  }
  if (mkdir(at.c_str(), 0755) == 0) made_folders_.push_back(at);
  const KindTools tools = ToolsOf(kind_);
  device_ = image_;
  if (tools.loop_device) {
    std::string output;
    if (RunTool({FindTool("losetup"), "--find", "--show", image_}, &output) != 0) {
      *why_not = "no loop device for the image: " + output;
      return false;
    }
    device_ = output.substr(0, output.find('\n'));
  }
  driver_ = StartDriver(DriverCommand(kind_, FindTool(tools.driver), device_, at), log_);
  const auto give_up = Clock::now() + kMountWait;
  while (driver_ > 0 && !IsMountedAt(at)) {
    if (Ended(driver_) || Clock::now() > give_up) {
      *why_not = std::string(tools.driver) + " did not mount " + device_ + " at " + at + ": " + Tail(log_);
      kill(driver_, SIGTERM);
      umount2(at.c_str(), MNT_DETACH);  // in case it came up just now
      Unmount();
      return false;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  mount_point_ = at;
  return driver_ > 0;
}

bool MountedImage::Unmount() {
  if (!mount_point_.empty()) {
    const auto give_up = Clock::now() + kBusyWait;
    while (umount2(mount_point_.c_str(), 0) != 0 && errno == EBUSY && Clock::now() < give_up)
      std::this_thread::sleep_for(kPollInterval);
    if (IsMountedAt(mount_point_)) return false;
    mount_point_.clear();
  }
  if (driver_ > 0) {
    // The driver writes out what it holds once the kernel lets it go; a
    // driver that hangs (or never mounted) is stopped.
    const auto give_up = Clock::now() + kDriverEndWait;
    while (!Ended(driver_) && Clock::now() < give_up) std::this_thread::sleep_for(kPollInterval);
    if (!Ended(driver_)) {
      kill(driver_, SIGKILL);
      while (waitpid(driver_, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    driver_ = -1;
  }
  if (device_ != image_ && !device_.empty()) {
    std::string output;
    RunTool({FindTool("losetup"), "--detach", device_}, &output);
  }
  device_.clear();
  return true;
}

}  // namespace varnotel::test
