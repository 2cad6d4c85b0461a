// Faults of the catalogue and crashes: a failure is shown and never turned
// into "nothing missing", and a killed run leaves a sound catalogue.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <csignal>
#include <random>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/run_program.h"
#include "tests/test_support.h"

namespace varnotel {
namespace {

constexpr int kExitIncomplete = 3;

// Runs a small Python script (the catalogue's own format is SQLite's; the
// test reads and locks it with Python's sqlite3 module, not with our code).
std::string Python(const std::string& script) {
  std::string command = "python3 -c '" + script + "' 2>&1";
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  char buffer[4096];
  size_t got;
  while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
  pclose(pipe);
  return out;
}

std::string IntegrityCheck(const std::string& database) {
  return Python("import sqlite3; print(sqlite3.connect(\"" + database + "\").execute(\"PRAGMA integrity_check\").fetchone()[0])");
}

// "1" when the catalogue's table has its path index (or there is no table
// yet), "0" when the index is missing: every later scan would then read the
// whole table for each directory.
std::string HasPathIndex(const std::string& database) {
  return Python("import sqlite3; c = sqlite3.connect(\"" + database + "\"); names = [r[0] for r in c.execute(\"SELECT name "
                "FROM sqlite_master\")]; print(int(\"files\" not in names or \"filepath\" in names))");
}

class FaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    chmod(dir_.path().c_str(), 0755);
    chmod(data_.path().c_str(), 0777);
    for (int i = 0; i < 40; ++i) {
      dir_.WriteFile("A/d" + std::to_string(i % 4) + "/f" + std::to_string(i), std::string(1000 + i, 'a' + i % 26),
                     1000 + i);
      if (i % 5 != 0) dir_.WriteFile("B/copy" + std::to_string(i), std::string(1000 + i, 'a' + i % 26), 9000 + i);
    }
    for (int i = 0; i < 40; i += 5) expected_.push_back(dir_ / ("A/d" + std::to_string(i % 4) + "/f" + std::to_string(i)));
    std::sort(expected_.begin(), expected_.end());
  }
  std::string Database() const { return data_.path() + "/Varnotel/Varnotel.sqlite"; }
  // Removes the catalogue: the next search is a first one.
  void ForgetCatalogue() const {
    unlink(Database().c_str());
    unlink((Database() + "-journal").c_str());
  }
  test::ProgramRun Search(bool full = false, const test::RunOptions& options = {}) {
    std::vector<std::string> arguments = {dir_ / "A", dir_ / "B"};
    if (full) arguments.push_back("FULL");
    return test::RunVarnotel(arguments, data_.path(), dir_.path(), options);
  }
  static std::vector<std::string> Sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }
  test::TempDir dir_, data_;
  std::vector<std::string> expected_;
};

TEST_F(FaultTest, UndisturbedSearchFindsTheFilesWithoutCopy) {
  test::ProgramRun run = Search();
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(Sorted(run.Found()), expected_);
  // The first search into an empty catalogue builds the path index at its
  // end: it is there for the next one.
  EXPECT_EQ(HasPathIndex(Database()), "1\n");
}

// Not a database: moved aside (kept for the user), a fresh catalogue
// started, and the search answers from the trees themselves.
TEST_F(FaultTest, CatalogueThatIsNotADatabaseIsKeptAsideAndReplaced) {
  const std::string garbage(10000, 'g');
  {
    test::ProgramRun first = Search();  // creates the folder
    ASSERT_EQ(first.exit_code, 0);
  }
  FILE* file = fopen(Database().c_str(), "wb");
  fwrite(garbage.data(), 1, garbage.size(), file);
  fclose(file);
  test::ProgramRun run = Search();
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(Sorted(run.Found()), expected_);
  EXPECT_NE(run.out.find("file is not a database"), std::string::npos);
  const size_t aside = run.err.find(Database() + ".damaged-");
  ASSERT_NE(aside, std::string::npos) << run.err;
  EXPECT_EQ(test::ReadWholeFile(run.err.substr(aside, run.err.find(". A new", aside) - aside)), garbage);
  EXPECT_EQ(IntegrityCheck(Database()), "ok\n");
}

TEST_F(FaultTest, ReadOnlyDataFolderIsReported) {
  const std::string folder = data_.path() + "/Varnotel";
  ASSERT_EQ(mkdir(folder.c_str(), 0555), 0);
  ASSERT_TRUE(test::GiveToRestrictedUser(folder));
  test::RunOptions options;
  options.run_as_uid = test::RestrictedUser();
  test::ProgramRun run = Search(false, options);
  EXPECT_EQ(run.exit_code, kExitIncomplete) << run.err;
  EXPECT_NE(run.out.find("Error: Cannot open database file"), std::string::npos);
  // Without a catalogue there is no search: nothing is listed, and the exit
  // code says the list is incomplete.
  EXPECT_TRUE(run.Found().empty());
}

TEST_F(FaultTest, CatalogueLockedByAnotherProgramIsReportedThenRecovers) {
  ASSERT_EQ(Search().exit_code, 0);
  // Another program holds a write transaction on the catalogue.
  pid_t locker = fork();
  if (locker == 0) {
    execlp("python3", "python3", "-c",
           ("import sqlite3, time; c = sqlite3.connect(\"" + Database() +
            "\", isolation_level=None); c.execute(\"BEGIN EXCLUSIVE\"); open(\"" + dir_ / "locked" +
            "\", \"w\").close(); time.sleep(60)")
               .c_str(),
           nullptr);
    _exit(127);
  }
  for (int i = 0; i < 500 && access((dir_ / "locked").c_str(), F_OK) != 0; ++i) usleep(10000);
  ASSERT_EQ(access((dir_ / "locked").c_str(), F_OK), 0);
  dir_.WriteFile("A/new-while-locked", "new file, no copy", 50);
  test::ProgramRun locked = Search();
  kill(locker, SIGKILL);
  waitpid(locker, nullptr, 0);
  EXPECT_EQ(locked.exit_code, kExitIncomplete) << locked.err;
  EXPECT_NE(locked.out.find("database is locked"), std::string::npos);
  test::ProgramRun after = Search();
  EXPECT_EQ(after.exit_code, 0) << after.err;
  std::vector<std::string> expected = expected_;
  expected.push_back(dir_ / "A/new-while-locked");
  EXPECT_EQ(Sorted(after.Found()), Sorted(expected));
}

TEST_F(FaultTest, FullDiskIsReportedNotHidden) {
  for (int i = 0; i < 3000; ++i) dir_.WriteFile("A/many/m" + std::to_string(i), "m" + std::to_string(i), 77);
  test::RunOptions options;
  options.file_size_limit = 64 * 1024;
  test::ProgramRun run = Search(false, options);
  EXPECT_EQ(run.exit_code, kExitIncomplete) << run.err;
  EXPECT_EQ(IntegrityCheck(Database()), "ok\n");
  test::ProgramRun after = Search();
  EXPECT_EQ(after.exit_code, 0);
  EXPECT_EQ(after.Found().size(), expected_.size() + 3000);
}

TEST_F(FaultTest, KilledAtRandomMomentsLeavesASoundCatalogue) {
  for (int i = 0; i < 60; ++i) dir_.WriteFile("A/big/b" + std::to_string(i), std::string(300000, 'b') + std::to_string(i), 5);
  for (int i = 0; i < 60; i += 2) dir_.WriteFile("B/big/c" + std::to_string(i), std::string(300000, 'b') + std::to_string(i), 6);
  std::vector<std::string> expected = expected_;
  for (int i = 1; i < 60; i += 2) expected.push_back(dir_ / ("A/big/b" + std::to_string(i)));
  expected = Sorted(expected);
  // A kill after the search has ended tests nothing: each round's moment is
  // drawn from within an undisturbed search of its kind on this machine
  // (the faster of two, so that a slow one does not stretch the range).
  const auto fastest_ms = [&](bool first, bool full) {
    int fastest = INT_MAX;
    for (int i = 0; i < 2; ++i) {
      if (first) ForgetCatalogue();
      const auto start = std::chrono::steady_clock::now();
      EXPECT_EQ(Search(full).exit_code, 0);
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      fastest = std::min(fastest, static_cast<int>(took.count()));
    }
    return fastest;
  };
  const int first_ms = fastest_ms(true, false), repeat_ms = fastest_ms(false, false),
            repeat_full_ms = fastest_ms(false, true);
  std::mt19937 random(20261216);
  for (int round = 0; round < 50; ++round) {
    // Every fourth search is a first one, into an empty catalogue.
    const bool first = round % 4 == 2, full = round % 2 == 1;
    const int run_ms = first ? first_ms : full ? repeat_full_ms : repeat_ms;
    test::RunOptions crash;
    crash.kill_after_ms = static_cast<int>(random() % static_cast<unsigned>(run_ms * 4 / 5 + 1));
    test::ProgramRun killed;
    // A search that still ended before its kill is run again, killed half
    // as late.
    for (int attempt = 0; attempt < 5 && killed.signal == 0; ++attempt, crash.kill_after_ms /= 2) {
      if (first) ForgetCatalogue();
      killed = Search(full, crash);
    }
    ASSERT_EQ(killed.signal, SIGKILL) << "round " << round << ": the search was not killed while it ran";
    ASSERT_EQ(IntegrityCheck(Database()), "ok\n") << "round " << round;
    test::ProgramRun next = Search(round % 3 == 0);
    ASSERT_EQ(next.exit_code, 0) << "round " << round << next.err;
    ASSERT_EQ(Sorted(next.Found()), expected) << "round " << round;
    ASSERT_EQ(HasPathIndex(Database()), "1\n") << "round " << round;
  }
}

}  // namespace
}  // namespace varnotel
