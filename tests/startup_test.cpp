/*
 * Checks how ReadCommandLine turns an argument list into a CommandLine, using one table of rows
 * and a single parameterized test body. Each row pairs the arguments with the fields expected
 * back, and the body compares them one by one. The checks are all EXPECTs, so one wrong field does
 * not hide the others in the same row. Refused rows still state the mode and directories, because
 * those are compared even when an error is set.
 */
#include "app/startup.h"

#include <gtest/gtest.h>

namespace varnotel {
namespace {

struct CommandLineCase {
  // Becomes the last part of the test's name, so it must be unique in the table and hold only
  // letters, digits or underscores.
  const char* name;
  // Starts with the program name, as argv does, so the first real argument is element 1.
  std::vector<std::string> arguments;
  bool console;
  std::string a;
  std::string b;
  bool full;
  bool refused = false;        // the command line is an error (exit 2)
  const char* error_has = "";  // and the error says this
  std::vector<std::string> more_backups = {};
};

class CommandLineRule : public ::testing::TestWithParam<CommandLineCase> {};

TEST_P(CommandLineRule, Reads) {
  const CommandLineCase& c = GetParam();
  CommandLine line = ReadCommandLine(c.arguments);
  EXPECT_EQ(line.console, c.console);
  EXPECT_EQ(line.directory_a, c.a);
  EXPECT_EQ(line.directory_b, c.b);
  EXPECT_EQ(line.full_checksums, c.full);
  EXPECT_EQ(!line.error.empty(), c.refused) << line.error;
  // An empty error_has is found at position 0 of any string, so rows without a text pass here,
  // refused or not.
  EXPECT_NE(line.error.find(c.error_has), std::string::npos) << line.error;
  // A refused row such as FullThenMore leaves more_backups at its default, so the list is
  // compared, order included, only for accepted lines.
  if (!c.refused) {
    EXPECT_EQ(line.more_backups, c.more_backups);
  }
}

const std::string kLong(40000, 'p');

// The place of "--" decides what a last word means: "-- /a /b Full" still asks for full checksums,
// while "/a /b -- FULL" names a third folder.
INSTANTIATE_TEST_SUITE_P(
    Table, CommandLineRule,
    ::testing::Values(
        CommandLineCase{"NoArguments", {"varnotel"}, false, "", "", false},
        CommandLineCase{"OneArgument", {"varnotel", "/a"}, false, "", "", false},
        CommandLineCase{"TwoDirectories", {"varnotel", "/a", "/b"}, true, "/a", "/b", false},
        CommandLineCase{"FullUpper", {"varnotel", "/a", "/b", "FULL"}, true, "/a", "/b", true},
        CommandLineCase{"FullLower", {"varnotel", "/a", "/b", "full"}, true, "/a", "/b", true},
        CommandLineCase{"FullMixed", {"varnotel", "/a", "/b", "FuLl"}, true, "/a", "/b", true},
        CommandLineCase{"FullAfterOptionsEnd", {"varnotel", "--", "/a", "/b", "Full"}, true, "/a", "/b", true},
        CommandLineCase{"OptionAfterDirectories", {"varnotel", "/a", "/b", "--full"}, true, "/a", "/b", true},
        // More arguments are more backups; FULL may only come last.
        CommandLineCase{"Fully", {"varnotel", "/a", "/b", "fully"}, true, "/a", "/b", false, false, "", {"fully"}},
        CommandLineCase{"FullThenMore", {"varnotel", "/a", "/b", "FULL", "x"}, true, "/a", "/b", false, true, "'x'"},
        CommandLineCase{"ThirdDirectory", {"varnotel", "/a", "/b", "/c", "FULL"}, true, "/a", "/b", true, false, "",
                        {"/c"}},
        CommandLineCase{"FullAsADirectoryAfterOptionsEnd", {"varnotel", "--", "/a", "/b", "--full"}, true, "/a",
                        "/b", false, false, "", {"--full"}},
        CommandLineCase{"FullFolderAfterDirectoriesAndOptionsEnd", {"varnotel", "/a", "/b", "--", "FULL"}, true, "/a",
                        "/b", false, false, "", {"FULL"}},
        CommandLineCase{"EmptyThird", {"varnotel", "/a", "/b", ""}, true, "/a", "/b", false, true,
                        "Directory B is empty"},
        // An empty directory is not "no directory".
        CommandLineCase{"EmptyFirst", {"varnotel", "", "/b"}, true, "", "/b", false, true, "Directory A is empty"},
        CommandLineCase{"EmptySecond", {"varnotel", "/a", ""}, true, "/a", "", false, true, "Directory B is empty"},
        CommandLineCase{"EmptyVerify", {"varnotel", "--verify", ""}, false, "", "", false, true, "empty"},
        // Never cut to the name of another folder.
        CommandLineCase{"LongPathRefused", {"varnotel", kLong, "/b"}, true, kLong, "/b", false, true},
        CommandLineCase{"LongestPathTaken", {"varnotel", "/a", std::string(32766, 'q')}, true, "/a",
                        std::string(32766, 'q'), false},
        CommandLineCase{"NonUtf8Kept", {"varnotel", "/a\xff", "/b\xfe"}, true, "/a\xff", "/b\xfe", false}),
    [](const ::testing::TestParamInfo<CommandLineCase>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace varnotel
