// varnotel --verify DIR: damage below the file system is told from changes
// made through it. The built program on fixture trees, as a user runs it.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <QJsonDocument>
#include <QJsonObject>

#include "tests/run_program.h"
#include "tests/test_support.h"

namespace varnotel {
namespace {


void Sql(const std::string& data_home, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((data_home + "/Varnotel/Varnotel.sqlite").c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

// The DAMAGED lines' paths.
std::vector<std::string> Damaged(const std::string& out) {
  std::vector<std::string> paths;
  for (size_t pos = 0; (pos = out.find("DAMAGED ", pos)) != std::string::npos; ++pos) {
    if (pos > 0 && out[pos - 1] != '\n') continue;
    const size_t open = out.find(": \"", pos), close = out.find("\"\n", open);
    if (open == std::string::npos || close == std::string::npos) break;
    paths.push_back(out.substr(open + 3, close - open - 3));
  }
  return paths;
}

struct VerifyCase {
  const char* name;
  // Between the first verify (which hashes every file) and the second.
  std::function<void(const test::TempDir& dir, const std::string& data)> change;
  int exit_code;
  std::vector<std::string> damaged;  // below T
  const char* summary;               // in the summary line
  bool as_nobody = false;
};

void PrintTo(const VerifyCase& c, std::ostream* os) { *os << c.name; }

const VerifyCase kCases[] = {
    {"IntactTree", [](const test::TempDir&, const std::string&) {}, 0, {}, "3 intact, 0 damaged, 0 changed, 0 new"},
    // What damage below the file system looks like from here: the content
    // no longer matches, the file's state is as it was.
    {"DamagedContent", [](const test::TempDir&, const std::string& data) {
       Sql(data, "UPDATE files SET checksum = '0123456789012345678901234567890123456789' WHERE filename = 'b'");
     }, 1, {"b"}, "2 intact, 1 damaged, 0 changed, 0 new"},
    {"ChangedThroughTheFileSystem", [](const test::TempDir& d, const std::string&) {
       d.WriteFile("T/b", "other content, time kept", 1000);
     }, 0, {}, "2 intact, 0 damaged, 1 changed, 0 new"},
    {"NewFile", [](const test::TempDir& d, const std::string&) { d.WriteFile("T/sub/new", "new", 1000); }, 0, {},
     "3 intact, 0 damaged, 0 changed, 1 new"},
    {"UnreadableFile", [](const test::TempDir& d, const std::string&) { chmod((d / "T/a").c_str(), 0); }, 3, {},
     "could not be read", true},
};

class Verify : public ::testing::TestWithParam<VerifyCase> {};

TEST_P(Verify, SortsEveryFile) {
  const VerifyCase& c = GetParam();
  test::TempDir dir, data;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  ASSERT_TRUE(test::GiveToRestrictedUser(data.path()));
  dir.WriteFile("T/a", "first file", 1000);
  dir.WriteFile("T/b", "second file", 1000);
  dir.WriteFile("T/sub/c", "third", 1000);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // older than the time granularity
  test::RunOptions options;
  if (c.as_nobody) options.run_as_uid = test::RestrictedUser();
  test::ProgramRun first = test::RunVarnotel({"--verify", dir / "T"}, data.path(), dir.path(), options);
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_NE(first.out.find("0 intact, 0 damaged, 0 changed, 3 new, 0 could not be read"), std::string::npos)
      << first.out;
  c.change(dir, data.path());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  for (int run = 0; run < 2; ++run) {  // damage is found again: the kept checksum stays
    SCOPED_TRACE(run);
    test::ProgramRun second = test::RunVarnotel({"--verify", dir / "T"}, data.path(), dir.path(), options);
    EXPECT_EQ(second.exit_code, c.exit_code) << second.err;
    std::vector<std::string> expected;
    for (const std::string& name : c.damaged) expected.push_back(dir / ("T/" + name));
    EXPECT_EQ(Damaged(second.out), expected) << second.out;
    if (run == 0) {
      EXPECT_NE(second.out.find(c.summary), std::string::npos) << second.out;
    }
    test::ProgramRun quiet = test::RunVarnotel({"--quiet", "--verify", dir / "T"}, data.path(), dir.path(), options);
    std::string lines;
    for (size_t i = 0; i < expected.size(); ++i) lines += "DAMAGED " + std::to_string(i) + ": \"" + expected[i] + "\"\n";
    EXPECT_EQ(quiet.out, lines);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, Verify, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<VerifyCase>& row) { return std::string(row.param.name); });

// --json: a damaged file is an object with both checksums, and a summary
// ends the output; nothing else is on standard output.
TEST(VerifyRun, JsonNamesTheDamageWithBothChecksums) {
  test::TempDir dir, data;
  dir.WriteFile("T/a", "first file", 1000);
  dir.WriteFile("T/b", "second file", 1000);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // older than the time granularity
  ASSERT_EQ(test::RunVarnotel({"--verify", dir / "T"}, data.path(), dir.path()).exit_code, 0);
  Sql(data.path(), "UPDATE files SET checksum = '0123456789012345678901234567890123456789' WHERE filename = 'b'");
  test::ProgramRun run = test::RunVarnotel({"--json", "--verify", dir / "T"}, data.path(), dir.path());
  EXPECT_EQ(run.exit_code, 1) << run.err;
  std::vector<QJsonObject> objects;
  for (size_t start = 0, end; (end = run.out.find('\n', start)) != std::string::npos; start = end + 1) {
    const QJsonDocument line = QJsonDocument::fromJson(QByteArray::fromStdString(run.out.substr(start, end - start)));
    ASSERT_TRUE(line.isObject()) << run.out;
    objects.push_back(line.object());
  }
  ASSERT_EQ(objects.size(), 2u) << run.out;
  // The checksum read now is the SHA-1 of "second file" (sha1sum), in
  // capitals as Varnotel keeps checksums.
  EXPECT_EQ(objects[0], (QJsonObject{{"type", "damaged"},
                                     {"path", QString::fromStdString(dir / "T/b")},
                                     {"size", 11},
                                     {"kept_sha1", "0123456789012345678901234567890123456789"},
                                     {"read_sha1", "13CAB0433629CFE5307F0A71EE097F78FE671474"},
                                     {"certain", true}}));
  QJsonObject summary = objects[1];
  EXPECT_TRUE(summary.take("seconds").isDouble());
  EXPECT_EQ(summary, (QJsonObject{{"type", "summary"}, {"path", QString::fromStdString(dir / "T")}, {"files", 2},
                                  {"bytes", 21}, {"intact", 1}, {"damaged", 1}, {"changed_or_damaged", 0},
                                  {"changed", 0}, {"new", 0}, {"unreadable", 0}, {"too_recent", 0},
                                  {"complete", true}, {"stopped", false}}));
}

// A file written to all through its reading keeps no checksum and is
// reported; the run says it could not read everything.
TEST(VerifyRun, FileChangingWhileReadIsReportedNotKept) {
  test::TempDir dir, data;
  dir.WriteFile("T/steady", "steady", 1000);
  dir.WriteFile("T/growing", std::string(64 << 20, 'g'), 1000);
  std::atomic<bool> writing{true};
  std::thread writer([&] {
    FILE* file = fopen((dir / "T/growing").c_str(), "ab");
    while (writing) {
      fputc('+', file);
      fflush(file);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    fclose(file);
  });
  test::ProgramRun run = test::RunVarnotel({"--verify", dir / "T"}, data.path(), dir.path());
  writing = false;
  writer.join();
  EXPECT_EQ(run.exit_code, 3) << run.out << run.err;
  EXPECT_NE(run.err.find(dir / "T/growing"), std::string::npos) << run.err;
  EXPECT_NE(run.out.find("1 could not be read"), std::string::npos) << run.out;
}

// SIGTERM in the middle: what was verified is kept, the exit code is 130,
// and the next run's answer is right.
TEST(VerifyRun, StopsCleanlyOnSigterm) {
  test::TempDir dir, data;
  // About 300 MB: a tenth of a second of hashing or more on a fast machine.
  // The signal is sent when the scan's last line shows, just before the
  // hashing begins, rather than at a fixed time, which a fast run can end
  // before.
  const int files = 1200;
  for (int i = 0; i < files; ++i)
    dir.WriteFile("T/f" + std::to_string(i), std::string(256 << 10, char('a' + i % 26)), 1000);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  test::RunOptions options;
  options.kill_on_output = "Removing deleted files and old checksums";
  options.kill_signal = SIGTERM;
  test::ProgramRun stopped = test::RunVarnotel({"--verify", dir / "T"}, data.path(), dir.path(), options);
  EXPECT_EQ(stopped.exit_code, 130) << stopped.err;
  EXPECT_NE(stopped.out.find("; interrupted"), std::string::npos) << stopped.out;
  test::ProgramRun next = test::RunVarnotel({"--verify", dir / "T"}, data.path(), dir.path());
  EXPECT_EQ(next.exit_code, 0) << next.err;
  EXPECT_NE(next.out.find("Verified " + std::to_string(files) + " files"), std::string::npos) << next.out;
  EXPECT_NE(next.out.find(" 0 damaged, 0 changed"), std::string::npos) << next.out;
}

TEST(VerifyRun, UsageErrors) {
  test::TempDir dir, data;
  EXPECT_EQ(test::RunVarnotel({"--verify"}, data.path(), dir.path()).exit_code, 2);
  EXPECT_EQ(test::RunVarnotel({"--verify", dir / "x", dir / "y"}, data.path(), dir.path()).exit_code, 2);
  test::ProgramRun missing = test::RunVarnotel({"--verify", dir / "nothing"}, data.path(), dir.path());
  EXPECT_EQ(missing.exit_code, 3);
  EXPECT_NE(missing.err.find("does not exist"), std::string::npos) << missing.err;
}

}  // namespace
}  // namespace varnotel

namespace varnotel {
namespace {

// Another program empties the catalogue while a verify runs, at moments
// spread over it: the verify checked every file (exit 0 with the whole
// count) or says it did not (exit 3); never "nothing damaged" over a part.
TEST(VerifyUnderAnotherWriter, EmptiedCatalogueIsNeverAFinishedVerify) {
  test::TempDir dir, data;
  constexpr int kFiles = 3000;
  for (int i = 0; i < kFiles; ++i) dir.WriteFile("T/d" + std::to_string(i % 30) + "/f" + std::to_string(i), "file " + std::to_string(i), 1000 + i);
  test::ProgramRun first = test::RunVarnotel({"--verify", dir / "T"}, data.path(), dir.path());
  ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
  // The rounds' moments are spread over a verify like theirs, of a tree
  // whose checksums are kept.
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(test::RunVarnotel({"--verify", dir / "T"}, data.path(), dir.path()).exit_code, 0);
  const auto took = std::chrono::steady_clock::now() - started;
  const std::string whole = "Verified " + std::to_string(kFiles) + " files";
  constexpr int kRounds = 20;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    // A verify that ended before the rows went is run again, sooner.
    bool landed = false;
    for (int attempt = 0; attempt < 5 && !landed; ++attempt) {
      std::chrono::steady_clock::time_point ended;
      test::ProgramRun run;
      std::thread verify_thread([&] {
        run = test::RunVarnotel({"--verify", dir / "T"}, data.path(), dir.path());
        ended = std::chrono::steady_clock::now();
      });
      std::this_thread::sleep_for(took * round / kRounds / (1 << attempt));
      sqlite3* db = nullptr;
      EXPECT_EQ(sqlite3_open((data.path() + "/Varnotel/Varnotel.sqlite").c_str(), &db), SQLITE_OK);
      sqlite3_busy_timeout(db, 20000);
      EXPECT_EQ(sqlite3_exec(db, "DELETE FROM files", nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
      sqlite3_close(db);
      const auto deleted = std::chrono::steady_clock::now();
      verify_thread.join();
      landed = deleted < ended;
      if (run.exit_code == 0) {
        EXPECT_NE(run.out.find(whole), std::string::npos) << run.out;
      } else {
        EXPECT_EQ(run.exit_code, 3) << run.out << run.err;
        EXPECT_NE(run.err.find("varnotel:"), std::string::npos) << run.err;
      }
    }
    EXPECT_TRUE(landed);
  }
}

}  // namespace
}  // namespace varnotel

namespace varnotel {
namespace {

// A file changed since it was hashed is named, so it is known before the
// next verify forgets it (not with --quiet).
TEST(VerifyRun, ChangedFilesAreNamed) {
  test::TempDir dir, data;
  dir.WriteFile("T/kept", "kept as it is", 1000);
  dir.WriteFile("T/edited", "first words", 1000);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(test::RunVarnotel({"--verify", dir / "T"}, data.path(), dir.path()).exit_code, 0);
  dir.WriteFile("T/edited", "other words", 1000);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  for (const bool quiet : {false, true}) {
    std::vector<std::string> arguments = {"--verify", dir / "T"};
    if (quiet) arguments.insert(arguments.begin(), "--quiet");
    test::ProgramRun run = test::RunVarnotel(arguments, data.path(), dir.path());
    EXPECT_EQ(run.exit_code, 0) << run.err;
    const std::string line = "CHANGED 0: \"" + dir / "T/edited" + "\"\n";
    if (quiet) {
      EXPECT_EQ(run.out, "");
    } else {
      EXPECT_NE(run.out.find(line), std::string::npos) << run.out;
      EXPECT_NE(run.out.find("1 intact, 0 damaged, 1 changed, 0 new"), std::string::npos) << run.out;
    }
    dir.WriteFile("T/edited", quiet ? "third words" : "fresh words", 1000);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace
}  // namespace varnotel
