/*
 * Starts the program as a child process in a controlled environment, gathers its two output
 * streams until both close or a deadline passes, and turns its wait status into a ProgramRun. The
 * argument and environment arrays are built before the fork; the child then sets up descriptors,
 * user, limits and folder before it becomes the program. Found later parses the collected output
 * through Unquote. The last two functions supply the user id and the file ownership for runs
 * without root's rights.
 */
#include "tests/run_program.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <poll.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace varnotel::test {

// The quoted text of a result line, its escapes undone; false when the
// line does not end where the closing quote says.
static bool Unquote(const std::string& text, size_t start, std::string* value, size_t* end) {
  value->clear();
  for (size_t i = start; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"') {
      *end = i + 1;
      return true;
    }
    if (c == '\n') return false;
    if (c != '\\' || i + 1 >= text.size()) {
      *value += c;
      continue;
    }
    char e = text[++i];
    switch (e) {
      case 'n': *value += '\n'; break;
      case 'r': *value += '\r'; break;
      case 't': *value += '\t'; break;
      // Two hex digits follow, so \x41 gives A; i then stands on the last digit and the loop's own
      // step passes it.
      case 'x':
        if (i + 2 >= text.size()) return false;
        *value += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
        i += 2;
        break;
      default: *value += e;
    }
  }
  return false;
}

std::vector<std::string> ProgramRun::Found() const {
  std::vector<std::string> found;
  size_t pos = 0;
  const std::string marker = "FILEFOUND ";
  while ((pos = out.find(marker, pos)) != std::string::npos) {
    // The marker counts only at the start of a line; elsewhere, as within a path that contains it,
    // the search moves past it.
    if (pos > 0 && out[pos - 1] != '\n') {
      pos += marker.size();
      continue;
    }
    size_t open = out.find(": \"", pos);
    std::string value;
    size_t end = 0;
    // A line cut off before its closing quote and newline, as after a kill, ends the list; the
    // paths before it are still returned.
    if (open == std::string::npos || !Unquote(out, open + 3, &value, &end) || end >= out.size() ||
        out[end] != '\n')
      break;
    found.push_back(value);
    pos = end;
  }
  return found;
}

ProgramRun RunVarnotel(const std::vector<std::string>& arguments, const std::string& data_home,
                       const std::string& cwd, const RunOptions& options) {
  int out_pipe[2], err_pipe[2];
  // Close-on-exec keeps these descriptors out of the program; the copies that dup2 makes on 1 and
  // 2 lack the flag and stay open.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) return {};
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    if (entry.rfind("DISPLAY=", 0) == 0 || entry.rfind("WAYLAND_DISPLAY=", 0) == 0 ||
        entry.rfind("XDG_DATA_HOME=", 0) == 0 || entry.rfind("XDG_CONFIG_HOME=", 0) == 0)
      continue;
    bool unset = false;
    for (const std::string& name : options.unset_environment) unset = unset || entry.rfind(name + "=", 0) == 0;
    if (unset) continue;
    env_strings.push_back(entry);
  }
  env_strings.push_back("XDG_DATA_HOME=" + data_home);
  env_strings.push_back("XDG_CONFIG_HOME=" + (options.config_home.empty() ? data_home + "/config" : options.config_home));
  if (!options.display.empty()) env_strings.push_back("DISPLAY=" + options.display);
  std::vector<char*> env;
  // Pointers are taken only once env_strings is complete, because a growing vector moves its
  // strings.
  for (std::string& entry : env_strings) env.push_back(entry.data());
  env.push_back(nullptr);
  std::vector<std::string> argv_strings = {VARNOTEL_BINARY};
  argv_strings.insert(argv_strings.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& a : argv_strings) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = fork();
  if (pid == 0) {
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    int null_in = open("/dev/null", O_RDONLY);
    dup2(null_in, 0);
    // Groups go first and the user last, since after setuid the process may no longer change its
    // groups. A run as the test's own user skips this, as setgroups needs privileges.
    if (options.run_as_uid >= 0 && static_cast<uid_t>(options.run_as_uid) != geteuid()) {
      if (setgroups(0, nullptr) != 0 || setgid(static_cast<gid_t>(options.run_as_uid)) != 0 ||
          setuid(static_cast<uid_t>(options.run_as_uid)) != 0)
        _exit(125);
    }
    if (options.file_size_limit >= 0) {
      rlimit limit{static_cast<rlim_t>(options.file_size_limit), static_cast<rlim_t>(options.file_size_limit)};
      setrlimit(RLIMIT_FSIZE, &limit);
      signal(SIGXFSZ, SIG_IGN);  // writes past the limit fail with EFBIG instead
    }
    if (options.umask >= 0) umask(static_cast<mode_t>(options.umask));
    // Entered after the change of user, so the folder must be reachable with that user's rights.
    if (chdir(cwd.c_str()) != 0) _exit(126);
    execve(argv[0], argv.data(), env.data());
    _exit(127);
  }
  // The parent's write ends must go, or its reads would never see the end of the output.
  close(out_pipe[1]);
  close(err_pipe[1]);
  ProgramRun run;
  const auto start = std::chrono::steady_clock::now();
  auto deadline = start + std::chrono::seconds(options.timeout_seconds);
  if (options.kill_after_ms >= 0) deadline = start + std::chrono::milliseconds(options.kill_after_ms);
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_pipes = 2;
  bool signalled = false;
  char buffer[65536];
  while (open_pipes > 0) {
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    // Tested before the timeout, as both see no time left. With kill_after_ms 500 and SIGTERM, the
    // signal goes out at 500 ms and the program then gets a full timeout_seconds to finish.
    if (left <= 0 && options.kill_after_ms >= 0 && !signalled) {
      kill(pid, options.kill_signal);
      if (options.kill_signal == SIGKILL) break;
      // Any other signal asks the program to end: it is read to its end.
      signalled = true;
      deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeout_seconds);
      continue;
    }
    if (left <= 0) {
      run.timed_out = true;
      // Leave the stacks of every thread in the test log before killing it.
      std::string command = "gdb -q -batch -p " + std::to_string(pid) + " -ex 'thread apply all bt' 1>&2";
      if (std::system(command.c_str()) != 0) {}
      kill(pid, SIGKILL);
      break;
    }
    if (poll(fds, 2, left) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      // A hang-up can come with unread data, so the pipe is closed only when read returns nothing
      // more. poll ignores the -1 left in its place.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
      if (got <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_pipes;
      } else {
        (i == 0 ? run.out : run.err).append(buffer, static_cast<size_t>(got));
      }
    }
    // The whole output is searched, so a text split over two reads is found too. The flag
    // signalled keeps a second signal from following.
    if (!options.kill_on_output.empty() && !signalled && run.out.find(options.kill_on_output) != std::string::npos) {
      kill(pid, options.kill_signal);
      if (options.kill_signal == SIGKILL) break;
      signalled = true;
    }
  }
  for (pollfd& p : fds)
    if (p.fd >= 0) close(p.fd);
  int status = 0;
  waitpid(pid, &status, 0);
  // A run ended by a signal or by the timeout keeps exit_code at -1.
  if (!run.timed_out && WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
  return run;
}

int RestrictedUser() {
  constexpr int kNobody = 65534;
  return geteuid() == 0 ? kNobody : static_cast<int>(geteuid());
}

bool GiveToRestrictedUser(const std::string& path) {
  const int user = RestrictedUser();
  if (static_cast<uid_t>(user) == geteuid()) return true;
  return chown(path.c_str(), static_cast<uid_t>(user), static_cast<gid_t>(user)) == 0;
}

}  // namespace varnotel::test
