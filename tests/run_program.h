// Runs the built varnotel program on fixture trees, the way a user runs it
// from a terminal, and collects what it printed.
#pragma once

#include <string>
#include <vector>

namespace varnotel::test {

struct ProgramRun {
  int exit_code = -1;      // -1 when it had to be killed
  bool timed_out = false;
  std::string out;         // standard output
  std::string err;         // standard error
  // The quoted paths of the FILEFOUND lines, in order.
  std::vector<std::string> Found() const;
};

// Runs build/varnotel with arguments, XDG_DATA_HOME=data_home, in the
// working directory cwd and without a display. A run that does not end
// within timeout_seconds is killed and reported as timed out.
// With run_as_uid >= 0 (the test runs as root) the program runs as that
// user and group.
ProgramRun RunVarnotel(const std::vector<std::string>& arguments, const std::string& data_home,
                       const std::string& cwd, int timeout_seconds = 120, int run_as_uid = -1);

}  // namespace varnotel::test
