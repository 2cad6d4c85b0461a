// Runs the built varnotel program on fixture trees, the way a user runs it
// from a terminal, and collects what it printed.
#pragma once

#include <string>
#include <vector>

namespace varnotel::test {

struct ProgramRun {
  int exit_code = -1;      // -1 when it had to be killed
  bool timed_out = false;
  int signal = 0;          // the signal that ended it; 0 when it exited by itself
  std::string out;         // standard output
  std::string err;         // standard error
  // The quoted paths of the FILEFOUND lines, in order.
  std::vector<std::string> Found() const;
};

struct RunOptions {
  int timeout_seconds = 120;   // then the stacks are printed and the run killed
  int run_as_uid = -1;         // >= 0: run as that user and group (RestrictedUser())
  long file_size_limit = -1;   // >= 0: no file may grow beyond these bytes (a full disk)
  int kill_after_ms = -1;      // >= 0: kill_signal at that moment (SIGKILL: as a crash would)
  int kill_signal = 9;         // SIGKILL; another signal lets the program end by itself
  std::string kill_on_output;  // non-empty: kill_signal once standard output shows this text
  std::string display;         // non-empty: DISPLAY for the run (else none)
  std::string config_home;     // XDG_CONFIG_HOME (else <data_home>/config)
  int umask = -1;              // >= 0: the umask the program starts with
  std::vector<std::string> unset_environment;  // names left out of the environment
};

// Runs build/varnotel with arguments, XDG_DATA_HOME=data_home (and the
// configuration folder below it unless options name one), in the
// working directory cwd and without a display. A run that does not end
// within its time is killed and reported as timed out.
ProgramRun RunVarnotel(const std::vector<std::string>& arguments, const std::string& data_home,
                       const std::string& cwd, const RunOptions& options = {});

// The user a permission case runs the program as: nobody when the test runs
// as root, whose rights no file mode limits; else the test's own user, whom
// the modes already bind. So such a case runs whoever runs the suite.
int RestrictedUser();

// Gives path to RestrictedUser(); nothing to do when that is the test's own
// user. True on success.
bool GiveToRestrictedUser(const std::string& path);

}  // namespace varnotel::test
