/*
 * Builds small file systems for tests, mounts them through a child driver process or the kernel's
 * mount tool, and takes them down again. MountedImage::Make checks the machine, creates the image
 * or served folder, formats it or starts an SshServer, and hands over to Mount. Mount attaches a
 * loop device where the kind needs one, starts the driver and polls until the folder really is a
 * mount; Unmount undoes this in reverse. The mount point, device and driver pid record what is
 * still held, so each is cleared once given back. Failures come back as text in *why_not.
 */
#include "tests/fuse_images.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <pwd.h>
#include <spawn.h>
#include <sstream>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "tests/test_support.h"

extern char** environ;

namespace varnotel::test {
namespace {

// 32 << 20 is 33,554,432 bytes.
constexpr off_t kImageBytes = 32 << 20;
constexpr auto kPollInterval = std::chrono::milliseconds(10);
// Bounds both the wait for a mount and the wait for sshd to listen, the latter afresh for each
// attempt.
constexpr auto kMountWait = std::chrono::seconds(10);
constexpr auto kBusyWait = std::chrono::seconds(5);
constexpr auto kDriverEndWait = std::chrono::seconds(10);

using Clock = std::chrono::steady_clock;

// The tool's full path, looked for on PATH and in the system folders (which
// a test's PATH may lack); empty when absent.
std::string FindTool(const std::string& name) {
  const char* path = std::getenv("PATH");
  // PATH comes first, so a tool found there wins over the system folders. With PATH unset the list
  // starts with ":", which gives one empty entry.
  std::string folders = std::string(path != nullptr ? path : "") + ":/usr/sbin:/sbin:/usr/bin:/bin";
  std::istringstream in(folders);
  std::string folder;
  while (std::getline(in, folder, ':')) {
    // A shell reads an empty entry as the current folder; here it is skipped, so the result does
    // not depend on where the test runs.
    if (folder.empty()) continue;
    const std::string full = folder + "/" + name;
    if (access(full.c_str(), X_OK) == 0) return full;
  }
  return "";
}

// The pointers borrow the strings in args, so args must stay alive and unchanged until the spawn
// call has returned. The null at the end is how the callee finds the length.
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
  // Close-on-exec keeps the pipe's own descriptors out of the child; the copies made by adddup2
  // lack that flag, so only standard output and error lead to the pipe.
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
  // The parent has to drop its write end before reading, or the loop below would never see end of
  // file.
  close(pipe_fds[1]);
  char buffer[4096];
  ssize_t got = 0;
  // Reads to end of file before waiting for the child: a tool that writes more than the pipe holds
  // would otherwise block while its parent waits for it. End of file comes only when every holder
  // of the write end is gone, so a tool that stays running belongs in StartDriver.
  while ((got = read(pipe_fds[0], buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR))
    if (got > 0) output->append(buffer, static_cast<size_t>(got));
  close(pipe_fds[0]);
  // posix_spawn returns the error number instead of setting errno. With no child there is nothing
  // to wait for, and the loop above has met end of file at once.
  if (error != 0) {
    *output += args[0] + ": " + std::strerror(error);
    return -1;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Starts a driver (or server) that stays in the foreground, its output in
// log, which is started anew.
pid_t StartDriver(std::vector<std::string> args, const std::string& log) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Must follow the opening of standard output, which it duplicates. Sharing one open file also
  // shares its offset, so the two streams do not overwrite each other in the log.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = -1;
  std::vector<char*> argv = Argv(args);
  const int error = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return error == 0 ? pid : -1;
}

// True once the child *pid has ended; it is then reaped and *pid set to -1,
// so no signal can reach another process that gets the number.
bool Reaped(pid_t* pid) {
  if (*pid < 0) return true;
  // WNOHANG makes this a poll: 0 means still running. An error other than EINTR, such as no such
  // child, counts as ended, so callers cannot loop on it forever.
  const pid_t got = waitpid(*pid, nullptr, WNOHANG);
  if (got == 0 || (got < 0 && errno == EINTR)) return false;
  *pid = -1;
  return true;
}

// Waits up to wait for the child *pid to end by itself (after signal, when
// not 0), then kills it.
void EndProcess(pid_t* pid, int signal, std::chrono::seconds wait) {
  if (Reaped(pid)) return;
  // Until it is reaped, an ended child keeps its number, so this signal cannot hit a stranger.
  // Signal 0 means wait only.
  if (signal != 0) kill(*pid, signal);
  const auto give_up = Clock::now() + wait;
  while (!Reaped(pid) && Clock::now() < give_up) std::this_thread::sleep_for(kPollInterval);
  if (*pid < 0) return;
  // SIGKILL cannot be caught or ignored, so the wait that follows has no time limit.
  kill(*pid, SIGKILL);
  while (waitpid(*pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  *pid = -1;
}

// The end of the driver's log, to say why a mount failed.
std::string Tail(const std::string& log) {
  // A log of 1000 bytes yields its last 600, from offset 400; one of 600 or fewer is returned
  // whole.
  constexpr size_t kTailBytes = 600;
  const std::string text = ReadWholeFile(log);
  return text.size() <= kTailBytes ? text : text.substr(text.size() - kTailBytes);
}

// A mounted folder lies on another device than its parent, while a plain folder shares the
// parent's. The test looks at the real state, not at what a driver claims, and a stat that fails
// on either counts as not mounted.
bool IsMountedAt(const std::string& at) {
  struct stat folder {}, parent {};
  return stat(at.c_str(), &folder) == 0 && stat((at + "/..").c_str(), &parent) == 0 && folder.st_dev != parent.st_dev;
}

struct KindTools {
  const char* driver;
  std::vector<std::string> needed;  // with the driver
  const char* package;
  bool loop_device;  // served from a loop device, as a plugged-in disk is
  bool kernel = false;  // mounted by the kernel's own driver: the mount tool returns once it is mounted
};

// The one table of what each kind needs. Make checks the tools in it, and Mount and Unmount both
// take loop_device from it, so attaching and detaching stay in step.
KindTools ToolsOf(MountedImage::Kind kind) {
  switch (kind) {
    case MountedImage::Kind::kExfat:
      return {"mount.exfat-fuse", {"mkfs.exfat", "mount.exfat-fuse", "losetup"}, "exfatprogs exfat-fuse mount", true};
    case MountedImage::Kind::kFat:
      return {"fusefat", {"mkfs.vfat", "fusefat"}, "dosfstools fusefat", false};
    case MountedImage::Kind::kNtfs:
      return {"ntfs-3g", {"mkntfs", "ntfs-3g", "losetup"}, "ntfs-3g mount", true};
    case MountedImage::Kind::kSshfs:
      return {"sshfs", {"sshfs", "sshd", "ssh-keygen"}, "sshfs openssh-server", false};
    case MountedImage::Kind::kExt4:
      return {"mount", {"mkfs.ext4", "mount", "losetup"}, "e2fsprogs mount", true, true};
  }
  return {};
}

// The command that formats image, for RunTool. The -F given to mkntfs and mkfs.ext4 makes them
// accept a plain file where they expect a block device. For sshfs there is nothing to format, and
// Make starts a server instead.
std::vector<std::string> MakeFileSystem(MountedImage::Kind kind, const std::string& image, const std::string& label) {
  switch (kind) {
    case MountedImage::Kind::kExfat:
      return {FindTool("mkfs.exfat"), "-L", label, image};
    case MountedImage::Kind::kFat:
      return {FindTool("mkfs.vfat"), "-n", label, image};
    case MountedImage::Kind::kNtfs:
      return {FindTool("mkntfs"), "-F", "-Q", "-L", label, image};
    case MountedImage::Kind::kExt4:
      return {FindTool("mkfs.ext4"), "-q", "-F", "-L", label, image};
    case MountedImage::Kind::kSshfs:
      break;
  }
  return {};
}

// Each driver in the foreground: exfat-fuse has no other way than its
// debug output, fusefat needs rw+ to write.
std::vector<std::string> DriverCommand(MountedImage::Kind kind, const std::string& device, const std::string& at,
                                       const SshServer* server);

// Creates folder/<kind>-N.img (for sshfs the folder <kind>-N.served) for
// the first N not taken.
std::string NewImage(MountedImage::Kind kind, const std::string& folder, std::string* why_not) {
  const bool served_folder = kind == MountedImage::Kind::kSshfs;
  for (int n = 1; n < 1000; ++n) {
    const std::string path =
        folder + "/" + MountedImage::Name(kind) + "-" + std::to_string(n) + (served_folder ? ".served" : ".img");
    if (served_folder) {
      // mkdir, like O_EXCL below, checks and creates in one step, so two callers cannot both get
      // the same number. EEXIST just moves on to the next one; another error ends the search.
      if (mkdir(path.c_str(), 0755) == 0) return path;
      if (errno == EEXIST) continue;
      *why_not = "cannot make " + path + ": " + std::strerror(errno);
      return "";
    }
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 && errno == EEXIST) continue;
    // ftruncate sets the length without writing data, so the image takes up space only as it is
    // filled.
    if (fd < 0 || ftruncate(fd, kImageBytes) != 0) {
      *why_not = "cannot make an image in " + folder + ": " + std::strerror(errno);
      if (fd >= 0) close(fd);
      return "";
    }
    close(fd);
    return path;
  }
  *why_not = "no free image name in " + folder;
  return "";
}

// A port on 127.0.0.1 that nothing listens on just now.
int FreeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, which asks the kernel to pick a free one; getsockname then reads back which
  // it was.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  const bool bound = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  // The socket must be closed for sshd to bind the port. Another process may take it in between,
  // which is why SshServer::Start tries more than once.
  if (fd >= 0) close(fd);
  return bound ? ntohs(address.sin_port) : -1;
}

// Tests by connecting and hanging up at once, so true means that the server already accepts
// connections, not just that its process exists.
bool Listens(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  const bool connected = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  if (fd >= 0) close(fd);
  return connected;
}

// Names the user both in sshd's AllowUsers and in the sshfs address; the two must agree or the
// login is refused.
std::string UserName() {
  const passwd* user = getpwuid(geteuid());
  return user != nullptr ? user->pw_name : "root";
}

}  // namespace

// An sshd in the foreground on a free port of 127.0.0.1, with a host key
// and a client key made for it in a folder of its own, letting in only that
// client key.
class SshServer {
 public:
  static std::unique_ptr<SshServer> Start(const std::string& folder, std::string* why_not) {
    // Owned from the start, so a return on failure further down runs the destructor, which ends a
    // running sshd and removes the keys.
    std::unique_ptr<SshServer> server(new SshServer(folder));
    if (mkdir(folder.c_str(), 0700) != 0) {
      *why_not = "cannot make " + folder + ": " + std::strerror(errno);
      return nullptr;
    }
    // sshd will not start without its privilege separation folder, which
    // the system's own service would make.
    mkdir("/run/sshd", 0755);
    std::string output;
    for (const char* key : {"host_key", "client_key"}) {
      if (RunTool({FindTool("ssh-keygen"), "-q", "-t", "ed25519", "-N", "", "-f", folder + "/" + key}, &output) != 0) {
        *why_not = "ssh-keygen failed: " + output;
        return nullptr;
      }
    }
    std::filesystem::copy_file(folder + "/client_key.pub", folder + "/authorized_keys");
    // Each attempt takes a new port and rewrites the configuration to match. The log is started
    // anew too, so the reason given after the third failure is that of the last attempt.
    for (int attempt = 0; attempt < 3 && server->pid_ < 0; ++attempt) {
      server->port_ = FreeLoopbackPort();
      server->WriteConfig();
      // sshd insists on being started by its absolute path, which FindTool supplies. -D keeps it
      // in the foreground, so pid_ is the server itself, and -e sends its messages to standard
      // error and so to the log.
      server->pid_ = StartDriver({FindTool("sshd"), "-D", "-e", "-f", folder + "/sshd_config"}, folder + "/sshd.log");
      const auto give_up = Clock::now() + kMountWait;
      while (server->pid_ > 0 && !Listens(server->port_)) {
        // Either way pid_ ends up as -1: Reaped sets it when sshd has exited, EndProcess when it
        // was too slow. That is what lets the outer loop try again.
        if (Reaped(&server->pid_) || Clock::now() > give_up) {
          EndProcess(&server->pid_, SIGTERM, kDriverEndWait);  // the port was taken after all, or sshd refused
          break;
        }
        std::this_thread::sleep_for(kPollInterval);
      }
    }
    if (server->pid_ < 0) {
      *why_not = "sshd did not start: " + Tail(folder + "/sshd.log");
      return nullptr;
    }
    return server;
  }

  ~SshServer() {
    // The server goes first, since its keys, configuration and log lie in the folder removed next.
    EndProcess(&pid_, SIGTERM, kDriverEndWait);
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  int port() const { return port_; }
  std::string client_key() const { return folder_ + "/client_key"; }

 private:
  explicit SshServer(std::string folder) : folder_(std::move(folder)) {}

  // Needs port_ to be set already, and replaces what an earlier attempt wrote.
  void WriteConfig() const {
    std::ofstream config(folder_ + "/sshd_config", std::ios::trunc);
    // StrictModes is off because sshd would otherwise refuse the key file over the owner or mode
    // of a folder above it, which depends on where the test keeps its files.
    config << "Port " << port_ << "\nListenAddress 127.0.0.1\nHostKey " << folder_ << "/host_key\n"
           << "AuthorizedKeysFile " << folder_ << "/authorized_keys\nAllowUsers " << UserName() << "\n"
           << "PasswordAuthentication no\nKbdInteractiveAuthentication no\nPermitRootLogin prohibit-password\n"
           << "UsePAM no\nStrictModes no\nPidFile none\nSubsystem sftp internal-sftp\n";
  }

  std::string folder_;
  int port_ = -1;
  pid_t pid_ = -1;
};

namespace {

// Only the sshfs case reads server; for the other kinds it may be null. The ext4 command ends once
// the mount is up, so Mount gives it to RunTool and the others to StartDriver.
std::vector<std::string> DriverCommand(MountedImage::Kind kind, const std::string& device, const std::string& at,
                                       const SshServer* server) {
  switch (kind) {
    case MountedImage::Kind::kExfat:
      return {FindTool("mount.exfat-fuse"), "-d", device, at};
    case MountedImage::Kind::kFat:
      return {FindTool("fusefat"), "-f", "-o", "rw+", device, at};
    case MountedImage::Kind::kNtfs:
      return {FindTool("ntfs-3g"), "-o", "no_detach", device, at};
    case MountedImage::Kind::kSshfs:
      // The user's own ssh settings and known hosts are kept out through /dev/null, as the host
      // key is new for each server. BatchMode makes a failed login an error instead of a prompt
      // that nobody answers.
      return {FindTool("sshfs"), "-f", "-p", std::to_string(server->port()), "-F", "/dev/null", "-o",
              "IdentityFile=" + server->client_key() +
                  ",IdentitiesOnly=yes,StrictHostKeyChecking=no,UserKnownHostsFile=/dev/null,BatchMode=yes",
              device, at};
    case MountedImage::Kind::kExt4:
      return {FindTool("mount"), "-t", "ext4", device, at};
  }
  return {};
}

}  // namespace

// The name is also part of the file names NewImage makes, so it has to differ between kinds and
// hold no slash.
const char* MountedImage::Name(Kind kind) {
  switch (kind) {
    case Kind::kExfat:
      return "exfat";
    case Kind::kFat:
      return "fat";
    case Kind::kNtfs:
      return "ntfs";
    case Kind::kSshfs:
      return "sshfs";
    case Kind::kExt4:
      return "ext4";
  }
  return "?";
}

MountedImage::MountedImage(Kind kind, std::string image, std::string log)
    : kind_(kind), image_(std::move(image)), log_(std::move(log)) {}

std::unique_ptr<MountedImage> MountedImage::Make(Kind kind, const std::string& folder, std::string* why_not,
                                                 const std::string& label) {
  const KindTools tools = ToolsOf(kind);
  // The checks up to NewImage create nothing, so a test that skips on one of them leaves nothing
  // in folder.
  if (!tools.kernel && access("/dev/fuse", F_OK) != 0) {
    *why_not = "no /dev/fuse on this machine";
    return nullptr;
  }
  if (geteuid() != 0) {
    *why_not = "the images are mounted as root (loop devices, mount, umount)";
    return nullptr;
  }
  for (const std::string& tool : tools.needed) {
    if (FindTool(tool).empty()) {
      *why_not = tool + " not found (Debian packages: " + tools.package + ")";
      return nullptr;
    }
  }
  const std::string image = NewImage(kind, folder, why_not);
  if (image.empty()) return nullptr;
  // For "/t/ext4-1.img" the stem is "/t/ext4-1": it becomes the mount point, and with an ending
  // the log and, for sshfs, the server's folder.
  const std::string stem = image.substr(0, image.rfind('.'));
  // From here the object owns the image, and a return on failure below removes it through the
  // destructor.
  std::unique_ptr<MountedImage> made(new MountedImage(kind, image, stem + ".log"));
  if (kind == Kind::kSshfs) {
    made->server_ = SshServer::Start(stem + ".ssh", why_not);
    if (made->server_ == nullptr) return nullptr;
  } else {
    std::string output;
    if (RunTool(MakeFileSystem(kind, image, label), &output) != 0) {
      *why_not = "making the file system failed: " + output;
      return nullptr;
    }
  }
  if (!made->Mount(stem, why_not)) return nullptr;
  return made;
}

MountedImage::~MountedImage() {
  // Comes before the server is stopped, because sshfs may still have data to send to it.
  Unmount();
  server_.reset();
  if (kind_ == Kind::kSshfs) {
    std::error_code ignored;
    std::filesystem::remove_all(image_, ignored);
  } else {
    unlink(image_.c_str());
  }
  unlink(log_.c_str());
  // rmdir removes only an empty folder that is not a mount point, so files of a mount that would
  // not go away are not touched.
  for (const std::string& folder : made_folders_) rmdir(folder.c_str());
}

bool MountedImage::Mount(const std::string& at, std::string* why_not) {
  if (!Unmount()) {
    *why_not = "still mounted at " + mount_point_;
    return false;
  }
  // Only a folder made here is recorded for removal; one that existed stays. If it cannot be made
  // at all, the mount below fails and reports it.
  if (mkdir(at.c_str(), 0755) == 0) made_folders_.push_back(at);
  const KindTools tools = ToolsOf(kind_);
  device_ = kind_ == Kind::kSshfs ? UserName() + "@127.0.0.1:" + image_ : image_;
  if (tools.loop_device) {
    std::string output;
    if (RunTool({FindTool("losetup"), "--find", "--show", image_}, &output) != 0) {
      *why_not = "no loop device for the image: " + output;
      return false;
    }
    // losetup prints the device it chose and a newline: "/dev/loop3\n" becomes "/dev/loop3".
    device_ = output.substr(0, output.find('\n'));
  }
  if (tools.kernel) {
    std::string output;
    if (RunTool(DriverCommand(kind_, device_, at, server_.get()), &output) != 0 || !IsMountedAt(at)) {
      *why_not = "the kernel did not mount " + device_ + " at " + at + ": " + output;
      Unmount();
      return false;
    }
    // Set only once the mount is confirmed, since a mount point that is not empty is what makes
    // Unmount call umount2.
    mount_point_ = at;
    return true;
  }
  driver_ = StartDriver(DriverCommand(kind_, device_, at, server_.get()), log_);
  const auto give_up = Clock::now() + kMountWait;
  while (!IsMountedAt(at)) {
    // A driver that has exited will not mount any more, so this gives up at once instead of using
    // up the full wait.
    if (Reaped(&driver_) || Clock::now() > give_up) {
      *why_not = std::string(tools.driver) + " did not mount " + device_ + " at " + at + ": " + Tail(log_);
      EndProcess(&driver_, SIGTERM, kDriverEndWait);
      umount2(at.c_str(), MNT_DETACH);  // in case it came up just now
      // mount_point_ is still empty here, so this call only gives back the loop device and clears
      // device_.
      Unmount();
      return false;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  mount_point_ = at;
  return true;
}

bool MountedImage::Unmount() {
  if (!mount_point_.empty()) {
    const auto give_up = Clock::now() + kBusyWait;
    // Only EBUSY is worth another try, as a file may still be open for a moment; other errors
    // leave the loop at once.
    while (umount2(mount_point_.c_str(), 0) != 0 && errno == EBUSY && Clock::now() < give_up)
      std::this_thread::sleep_for(kPollInterval);
    // Judged by the folder's state, not by the result of umount2. On false the mount point, driver
    // and loop device are all kept, so the call can be repeated later.
    if (IsMountedAt(mount_point_)) return false;
    mount_point_.clear();
  }
  // The driver writes out what it holds once the kernel lets it go and then
  // ends; one that hangs is killed.
  EndProcess(&driver_, 0, kDriverEndWait);
  // Comes after the driver's end, because the driver writes to the image through this device until
  // then.
  if (ToolsOf(kind_).loop_device && !device_.empty()) {
    std::string output;
    RunTool({FindTool("losetup"), "--detach", device_}, &output);
  }
  // Clearing it keeps a second Unmount from detaching the same loop device again, which by then
  // may serve another image.
  device_.clear();
  return true;
}

}  // namespace varnotel::test
