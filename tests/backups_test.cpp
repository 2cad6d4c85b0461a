// End to end: one Directory A searched against several backups at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "tests/run_program.h"
#include "tests/test_support.h"

namespace varnotel {
namespace {

// A listed file as the result lines give it: its path and the backups
// that its COPIES line names.
struct Listed {
  std::string path;
  int copies = -1;  // the count the COPIES line gives; -1 when it has none
  int of = -1;
  std::vector<std::string> holders;
  // What the line says after the holders, one " | " clause each: of each
  // backup not mounted.
  std::vector<std::string> clauses;
  bool operator==(const Listed&) const = default;
};

// Reads the text of a quoted, escaped path at text[*at] (the opening '"'),
// leaving *at after the closing one; escapes are kept as written.
std::string QuotedAt(const std::string& text, size_t* at) {
  std::string quoted;
  size_t i = *at + 1;
  for (; i < text.size() && text[i] != '"'; ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) quoted += text[i++];
    quoted += text[i];
  }
  *at = i + 1;
  return quoted;
}

// The FILEFOUND lines of out, each with the COPIES line that follows it;
// a COPIES line that does not follow its FILEFOUND line fails the test.
std::vector<Listed> ReadListed(const std::string& out) {
  std::vector<Listed> listed;
  size_t start = 0;
  size_t number = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(start, end - start);
    start = end + 1;
    const std::string found = "FILEFOUND " + std::to_string(number) + ": ";
    const std::string copies = "COPIES " + std::to_string(number - 1) + ": ";
    if (line.rfind(found, 0) == 0) {
      size_t at = found.size();
      listed.push_back({QuotedAt(line, &at)});
      ++number;
    } else if (line.rfind("COPIES ", 0) == 0) {
      EXPECT_TRUE(number > 0 && line.rfind(copies, 0) == 0 && listed.back().copies < 0) << line;
      if (listed.empty()) continue;
      Listed& file = listed.back();
      size_t at = copies.size();
      file.copies = std::stoi(line.substr(at));
      at = line.find(" of ", at) + 4;
      file.of = std::stoi(line.substr(at));
      at = std::min(line.find_first_not_of("0123456789", at), line.size());
      if (line.compare(at, 3, ": \"") == 0) {
        at += 2;
        file.holders.push_back(QuotedAt(line, &at));
        while (line.compare(at, 3, ", \"") == 0) {
          at += 2;
          file.holders.push_back(QuotedAt(line, &at));
        }
      }
      EXPECT_EQ(file.holders.size(), static_cast<size_t>(file.copies)) << line;
      for (size_t bar; (bar = line.find(" | ", at)) != std::string::npos; at = bar + 3) {
        EXPECT_EQ(bar, at) << line;
        const size_t next = line.find(" | ", bar + 3);
        file.clauses.push_back(line.substr(bar + 3, next == std::string::npos ? std::string::npos : next - bar - 3));
      }
      EXPECT_TRUE(at == line.size() || !file.clauses.empty()) << line;
    }
  }
  return listed;
}

// Three backups and a Directory A whose files are held by none, one, two
// or all three of them, under other names and in other folders. "lookalike"
// has a file of its size and time in B2 that holds other bytes: normal
// mode takes it for a copy, Full Checksums does not. "hashed" shares its
// size and time with another file of A and has the same bytes in B3 under
// another time, so only its checksum can find it there.
struct Fixture {
  test::TempDir dir;
  std::vector<std::string> backups;
  Fixture() {
    dir.WriteFile("A/none.txt", "held by no backup", 100);
    dir.WriteFile("A/docs/one.txt", "held by one backup", 100);
    dir.WriteFile("A/two.txt", "held by two backups!", 100);
    dir.WriteFile("A/deep/er/three.txt", "held by all three backups", 100);
    dir.WriteFile("A/lookalike.txt", "lookalike bytes", 300);
    dir.WriteFile("A/hashed.txt", "hashed:1", 400);
    dir.WriteFile("A/hashed-twin.txt", "hashed:2", 400);
    dir.WriteFile("B1/x/renamed-one", "held by one backup", 100);
    dir.WriteFile("B1/two", "held by two backups!", 100);
    dir.WriteFile("B1/a/b/c/three", "held by all three backups", 100);
    dir.WriteFile("B2/y/two-again", "held by two backups!", 100);
    dir.WriteFile("B2/three", "held by all three backups", 100);
    dir.WriteFile("B2/impostor", "LOOKALIKE BYTES", 300);
    dir.WriteFile("B3/three-here", "held by all three backups", 100);
    dir.WriteFile("B3/h", "hashed:1", 999);
    for (const char* b : {"B1", "B2", "B3"}) backups.push_back(dir / b);
  }
  // Which backups hold each file of A (by name below A).
  std::map<std::string, std::set<std::string>> Holders(bool full) const {
    std::map<std::string, std::set<std::string>> holders = {
        {"none.txt", {}},
        {"docs/one.txt", {"B1"}},
        {"two.txt", {"B1", "B2"}},
        {"deep/er/three.txt", {"B1", "B2", "B3"}},
        {"lookalike.txt", {}},
        {"hashed.txt", {"B3"}},
        {"hashed-twin.txt", {}},
    };
    if (!full) holders["lookalike.txt"] = {"B2"};
    return holders;
  }
  // The list a search asking for copies should give, by path. With
  // away, that backup is not mounted: each line ends with the clause
  // given, or for the files in unsettled the clause that they cannot be
  // settled, and those count as not held there.
  std::vector<Listed> Expected(bool full, int copies, const std::string& away = "", const std::string& clause = "",
                               const std::set<std::string>& unsettled = {}) const {
    std::vector<Listed> listed;
    for (auto [name, held] : Holders(full)) {
      if (unsettled.count(name) > 0) held.erase(away);
      if (static_cast<int>(held.size()) >= copies) continue;
      Listed file{dir / ("A/" + name), static_cast<int>(held.size()), 3};
      for (const std::string& b : held) file.holders.push_back(dir / b);
      if (!away.empty())
        file.clauses.push_back(unsettled.count(name) > 0 ? "cannot be settled while \"" + dir / away +
                                                                 "\" is not mounted; as scanned on " + clause
                                                           : "\"" + dir / away + "\" not mounted; as scanned on " + clause);
      listed.push_back(file);
    }
    return listed;
  }
};

std::vector<Listed> ByPath(std::vector<Listed> listed) {
  std::sort(listed.begin(), listed.end(), [](const Listed& x, const Listed& y) { return x.path < y.path; });
  return listed;
}

// Every file of A listed exactly when fewer than N backups hold it, each
// with the backups that do, in both modes, on a first search and on a
// repeat one that answers from the catalogue's checksums.
TEST(SeveralBackups, ListsTheFilesHeldByFewerThanTheCopiesAskedFor) {
  for (bool full : {false, true}) {
    Fixture fixture;
    test::TempDir data;
    for (int copies : {1, 2, 3, 1}) {
      SCOPED_TRACE(std::string(full ? "Full" : "normal") + ", --copies " + std::to_string(copies));
      std::vector<std::string> arguments = {"--quiet", "--copies", std::to_string(copies), fixture.dir / "A"};
      arguments.insert(arguments.end(), fixture.backups.begin(), fixture.backups.end());
      if (full) arguments.push_back("FULL");
      test::ProgramRun run = test::RunVarnotel(arguments, data.path(), fixture.dir.path());
      ASSERT_FALSE(run.timed_out) << run.err;
      EXPECT_EQ(run.exit_code, 0) << run.err;
      EXPECT_EQ(ByPath(ReadListed(run.out)), fixture.Expected(full, copies)) << run.out;
    }
  }
}

// The time a backup's last scan shows in the lines, as the local clock
// gave it when the scan ran: "2026-12-01 14:03" (minute borders allowed).
std::set<std::string> ScanTimesAround(time_t before, time_t after) {
  std::set<std::string> texts;
  for (time_t t = before; t <= after + 60; t += 30) {
    std::tm local{};
    char text[32];
    localtime_r(&t, &local);
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local);
    texts.insert(text);
  }
  return texts;
}

// The scan time that out's lines give for a backup not mounted.
std::string ScanTimeIn(const std::string& out) {
  const std::string marker = "as scanned on ";
  const size_t at = out.find(marker);
  return at == std::string::npos ? std::string() : out.substr(at + marker.size(), 16);
}

// A backup whose folder is gone (its disk not mounted) is searched from
// the rows of its last scan: the same answers, every line marked, exit 4.
// Where the Full search needs a checksum that the normal scan never
// computed there (B3's copy of three.txt was matched by its time), the
// file cannot be settled and is not counted as held there.
TEST(BackupNotMounted, AnswersFromTheRowsOfItsLastScan) {
  struct Case {
    const char* name;
    bool scanned_full;
    bool full;
    std::set<std::string> unsettled;
  };
  const Case cases[] = {
      {"NormalAfterNormal", false, false, {}},
      {"FullAfterFull", true, true, {}},
      {"FullAfterNormal", false, true, {"deep/er/three.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fixture;
    test::TempDir data;
    auto search = [&](int copies, bool full) {
      std::vector<std::string> arguments = {"--quiet", "--copies", std::to_string(copies), fixture.dir / "A"};
      arguments.insert(arguments.end(), fixture.backups.begin(), fixture.backups.end());
      if (full) arguments.push_back("FULL");
      return test::RunVarnotel(arguments, data.path(), fixture.dir.path());
    };
    const time_t before = time(nullptr);
    ASSERT_EQ(search(1, c.scanned_full).exit_code, 0);
    const time_t after = time(nullptr);
    ASSERT_EQ(rename((fixture.dir / "B3").c_str(), (fixture.dir / "B3-away").c_str()), 0);
    for (int copies : {1, 2, 3}) {
      SCOPED_TRACE("--copies " + std::to_string(copies));
      test::ProgramRun run = search(copies, c.full);
      EXPECT_EQ(run.exit_code, 4) << run.err;
      EXPECT_NE(run.err.find(fixture.dir / "B3" + " is not mounted; it is searched as scanned on "), std::string::npos)
          << run.err;
      const std::string when = ScanTimeIn(run.out);
      EXPECT_EQ(ScanTimesAround(before, after).count(when), 1u) << run.out;
      EXPECT_EQ(ByPath(ReadListed(run.out)), fixture.Expected(c.full, copies, "B3", when, c.unsettled)) << run.out;
    }
    // Back in place, the backup is read again: exit 0, no line marked.
    ASSERT_EQ(rename((fixture.dir / "B3-away").c_str(), (fixture.dir / "B3").c_str()), 0);
    test::ProgramRun run = search(3, c.full);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(ByPath(ReadListed(run.out)), fixture.Expected(c.full, 3)) << run.out;
  }
}

// A normal search, a backup not mounted: a file of A new since its last
// scan, of the size of a file there that was never hashed (no file of A
// had that size then), cannot be settled, and is not held there.
TEST(BackupNotMounted, NormalSearchCannotSettleASizeNeverHashedThere) {
  test::TempDir dir, data;
  dir.WriteFile("A/kept.txt", "kept", 100);
  dir.WriteFile("B1/unrelated", "something else entirely", 100);
  dir.WriteFile("B2/kept-copy", "kept", 100);
  dir.WriteFile("B2/other", "zzzzzz", 500);
  auto search = [&] {
    return test::RunVarnotel({"--quiet", dir / "A", dir / "B1", dir / "B2"}, data.path(), dir.path());
  };
  const test::ProgramRun first = search();
  ASSERT_EQ(first.exit_code, 0) << first.err;
  ASSERT_TRUE(ReadListed(first.out).empty()) << first.out;
  ASSERT_EQ(rename((dir / "B2").c_str(), (dir / "B2-away").c_str()), 0);
  dir.WriteFile("A/new.txt", "yyyyyy", 700);
  const test::ProgramRun run = search();
  EXPECT_EQ(run.exit_code, 4) << run.err;
  const std::vector<Listed> listed = ReadListed(run.out);
  ASSERT_EQ(listed.size(), 1u) << run.out;
  EXPECT_EQ(listed[0].path, dir / "A/new.txt");
  EXPECT_TRUE(listed[0].holders.empty()) << run.out;
  ASSERT_EQ(listed[0].clauses.size(), 1u) << run.out;
  EXPECT_EQ(listed[0].clauses[0],
            "cannot be settled while \"" + dir / "B2" + "\" is not mounted; as scanned on " + ScanTimeIn(run.out))
      << run.out;
}

// The summary of a backup not mounted says so and counts what cannot be
// settled; --exit-code gives 1 only after 4; a backup never scanned is
// refused as missing.
TEST(BackupNotMounted, SummaryExitCodesAndRefusal) {
  Fixture fixture;
  test::TempDir data;
  ASSERT_EQ(test::RunVarnotel({fixture.dir / "A", fixture.dir / "B3"}, data.path(), fixture.dir.path()).exit_code, 0);
  ASSERT_EQ(rename((fixture.dir / "B3").c_str(), (fixture.dir / "B3-away").c_str()), 0);
  test::ProgramRun run =
      test::RunVarnotel({"--exit-code", fixture.dir / "A", fixture.dir / "B3", "FULL"}, data.path(), fixture.dir.path());
  EXPECT_EQ(run.exit_code, 4) << run.err;
  EXPECT_NE(run.out.find(fixture.dir / "B3" + ": holds 1 of 7 files of A (not mounted; as scanned on " +
                         ScanTimeIn(run.out) + "; 1 cannot be settled while it is not mounted)\r\n"),
            std::string::npos)
      << run.out;
  // Listed as in no backup, one line as it was never hashed there.
  const std::vector<Listed> listed = ReadListed(run.out);
  EXPECT_EQ(listed.size(), 6u) << run.out;
  for (const Listed& file : listed) EXPECT_EQ(file.of, 1);
  // What B's patterns leave out now is no copy, though the rows of the
  // last scan still hold it.
  for (const bool exclude : {false, true}) {
    std::vector<std::string> arguments = {fixture.dir / "A", fixture.dir / "B3"};
    if (exclude) arguments.insert(arguments.begin(), {"--exclude-b", "h"});
    run = test::RunVarnotel(arguments, data.path(), fixture.dir.path());
    EXPECT_EQ(run.exit_code, 4) << run.err;
    const std::vector<std::string> found = run.Found();
    EXPECT_EQ(std::count(found.begin(), found.end(), fixture.dir / "A/hashed.txt"), exclude ? 1 : 0) << run.out;
  }
  run = test::RunVarnotel({fixture.dir / "A", fixture.dir / "B2"}, data.path(), fixture.dir.path());
  EXPECT_EQ(run.exit_code, 0) << run.err;  // mounted: as before, no COPIES line
  EXPECT_EQ(run.out.find("COPIES"), std::string::npos) << run.out;
  ASSERT_EQ(rename((fixture.dir / "B1").c_str(), (fixture.dir / "B1-away").c_str()), 0);
  run = test::RunVarnotel({fixture.dir / "A", fixture.dir / "B1"}, data.path(), fixture.dir.path());
  EXPECT_EQ(run.exit_code, 3) << run.err;
  EXPECT_NE(run.err.find("Directory B does not exist: " + fixture.dir / "B1"), std::string::npos) << run.err;
  // Nor is a backup inside A searched from its rows: A's scan removes them.
  ASSERT_EQ(test::RunVarnotel({fixture.dir / "A", fixture.dir / "A/docs"}, data.path(), fixture.dir.path()).exit_code,
            0);
  ASSERT_EQ(rename((fixture.dir / "A/docs").c_str(), (fixture.dir / "docs-away").c_str()), 0);
  run = test::RunVarnotel({fixture.dir / "A", fixture.dir / "A/docs"}, data.path(), fixture.dir.path());
  EXPECT_EQ(run.exit_code, 3) << run.err;
  EXPECT_NE(run.err.find("Directory B does not exist: " + fixture.dir / "A/docs"), std::string::npos) << run.err;
}

// --backups lists what the catalogue keeps of each backup; --forget
// removes one, which is then refused while it is not mounted, and leaves
// the others as they were.
TEST(BackupList, ListsAndForgets) {
  Fixture fixture;
  test::TempDir data;
  test::ProgramRun run = test::RunVarnotel({"--backups"}, data.path(), fixture.dir.path());
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "The catalogue knows no backup yet.\n");
  ASSERT_EQ(test::RunVarnotel({fixture.dir / "A", fixture.backups[0], fixture.backups[1], fixture.backups[2]},
                              data.path(), fixture.dir.path())
                .exit_code,
            0);
  ASSERT_EQ(rename((fixture.dir / "B3").c_str(), (fixture.dir / "B3-away").c_str()), 0);
  run = test::RunVarnotel({"--json", "--backups"}, data.path(), fixture.dir.path());
  EXPECT_EQ(run.exit_code, 0) << run.err;
  std::map<std::string, QJsonObject> listed;
  for (const QByteArray& line : QByteArray::fromStdString(run.out).split('\n'))
    if (!line.isEmpty()) listed[QJsonDocument::fromJson(line).object()["path"].toString().toStdString()] =
                             QJsonDocument::fromJson(line).object();
  ASSERT_EQ(listed.size(), 3u) << run.out;  // A is no backup
  // B3's two files, one hashed (h: its size was compared), one matched by time.
  const QJsonObject b3 = listed[fixture.backups[2]];
  EXPECT_EQ(b3["files"].toInt(), 2);
  EXPECT_EQ(b3["bytes"].toInt(), 33);
  EXPECT_EQ(b3["files_with_checksum"].toInt(), 1);
  EXPECT_FALSE(b3["mounted"].toBool());
  EXPECT_TRUE(listed[fixture.backups[0]]["mounted"].toBool());
  run = test::RunVarnotel({"--backups"}, data.path(), fixture.dir.path());
  EXPECT_NE(run.out.find(fixture.backups[2] + "\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("  files:     2 (33 bytes), 50% with a checksum\n  mounted:   no\n"), std::string::npos)
      << run.out;

  run = test::RunVarnotel({"--forget", fixture.dir / "A/docs"}, data.path(), fixture.dir.path());
  EXPECT_EQ(run.exit_code, 3);
  EXPECT_NE(run.err.find("the catalogue knows no backup at"), std::string::npos) << run.err;
  run = test::RunVarnotel({"--forget", fixture.backups[2]}, data.path(), fixture.dir.path());
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "Forgot the backup " + fixture.backups[2] + ": 2 files\n");
  run = test::RunVarnotel({"--quiet", fixture.dir / "A", fixture.backups[0], fixture.backups[2]}, data.path(),
                          fixture.dir.path());
  EXPECT_EQ(run.exit_code, 3) << run.err;
  EXPECT_NE(run.err.find("Directory B does not exist: " + fixture.backups[2]), std::string::npos) << run.err;
  // The others are still known.
  run = test::RunVarnotel({"--backups"}, data.path(), fixture.dir.path());
  EXPECT_EQ(run.out.find(fixture.backups[2] + "\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find(fixture.backups[0] + "\n"), std::string::npos) << run.out;
  run = test::RunVarnotel({"--backups", fixture.dir / "A"}, data.path(), fixture.dir.path());
  EXPECT_EQ(run.exit_code, 2);
}

// A checksum pass against one backup gives a file of A the checksum that
// decides it against the next: "f" has the size and time of "h" in
// "backup", whose checksum an earlier search stored, and other bytes.
// Without a checksum of its own, f would be taken for h's copy by its
// time; once the pass against "later" (a file of its size at another time)
// has hashed it, it is not. The backups are named out of the order of
// their paths; "third" holds a copy of g. Searched again, nothing is left
// to hash, and the answer stands.
TEST(SeveralBackups, AFileHashedForOneBackupIsTestedAfreshAgainstTheNext) {
  test::TempDir dir, data;
  dir.WriteFile("A/f", "aaaa-1", 500);
  dir.WriteFile("A/g", "a copy of g", 700);
  dir.WriteFile("backup/h", "bbbb-1", 1000);
  ASSERT_EQ(test::RunVarnotel({"--quiet", dir / "A", dir / "backup"}, data.path(), dir.path()).exit_code, 0);
  dir.WriteFile("A/f", "aaaa-1", 1000);  // its checksum is gone with the time it had
  dir.WriteFile("later/g", "cccc-1", 2000);
  dir.WriteFile("third/g-copy", "a copy of g", 700);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "hashed in this search" : "searched again");
    const test::ProgramRun run = test::RunVarnotel(
        {"--quiet", dir / "A", dir / "later", dir / "backup", dir / "third"}, data.path(), dir.path());
    EXPECT_EQ(run.exit_code, 0) << run.err;
    const std::vector<Listed> listed = ReadListed(run.out);
    ASSERT_EQ(listed.size(), 1u) << run.out;
    EXPECT_EQ(listed[0].path, dir / "A/f");
    EXPECT_EQ(listed[0].copies, 0) << run.out;
  }
}

// Exclusions of B hold for every backup: what they leave out is no copy,
// in a backup scanned now (its folder is not read) and in one not mounted,
// whose rows of a scan made without them are read through them.
TEST(SeveralBackups, ExclusionsOfBLeaveCopiesOutOfEveryBackup) {
  test::TempDir dir, data;
  dir.WriteFile("A/keep.txt", "kept twice", 100);
  dir.WriteFile("A/only.txt", "in junk alone", 100);
  dir.WriteFile("A/skip.tmp", "left out of A", 100);
  dir.WriteFile("B1/copy-of-keep", "kept twice", 100);
  dir.WriteFile("B1/junk/o", "in junk alone", 100);
  dir.WriteFile("B2/junk/keep", "kept twice", 100);
  auto search = [&](const std::vector<std::string>& options) {
    std::vector<std::string> arguments = {"--quiet", "--copies", "2", "--exclude", "*.tmp"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    for (const char* tree : {"A", "B1", "B2"}) arguments.push_back(dir / tree);
    return test::RunVarnotel(arguments, data.path(), dir.path());
  };
  auto copies = [](const std::vector<Listed>& listed) {
    std::map<std::string, int> held;
    for (const Listed& file : listed) held[file.path] = file.copies;
    return held;
  };
  const test::ProgramRun unexcluded = search({});
  ASSERT_EQ(unexcluded.exit_code, 0) << unexcluded.err;
  EXPECT_EQ(copies(ReadListed(unexcluded.out)), (std::map<std::string, int>{{dir / "A/only.txt", 1}}))
      << unexcluded.out;
  const std::map<std::string, int> expected = {{dir / "A/keep.txt", 1}, {dir / "A/only.txt", 0}};
  // Not mounted, B2 is searched from the rows of that search, junk/ among them.
  ASSERT_EQ(rename((dir / "B2").c_str(), (dir / "B2-away").c_str()), 0);
  const test::ProgramRun away = search({"--exclude-b", "junk/"});
  EXPECT_EQ(away.exit_code, 4) << away.err;
  EXPECT_EQ(copies(ReadListed(away.out)), expected) << away.out;
  ASSERT_EQ(rename((dir / "B2-away").c_str(), (dir / "B2").c_str()), 0);
  for (const char* round : {"mounted again", "searched again"}) {
    SCOPED_TRACE(round);
    const test::ProgramRun run = search({"--exclude-b", "junk/"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(copies(ReadListed(run.out)), expected) << run.out;
  }
}

// The log says per backup how many files of A it holds, and the list's
// heading how many are in none.
TEST(SeveralBackups, SaysWhatEachBackupHolds) {
  Fixture fixture;
  test::TempDir data;
  test::ProgramRun run = test::RunVarnotel(
      {fixture.dir / "A", fixture.backups[0], fixture.backups[1], fixture.backups[2]}, data.path(), fixture.dir.path());
  EXPECT_EQ(run.exit_code, 0) << run.err;
  for (const auto& [backup, held] : {std::pair{"B1", 3}, {"B2", 3}, {"B3", 2}})
    EXPECT_NE(run.out.find(fixture.dir / backup + ": holds " + std::to_string(held) + " of 7 files of A\r\n"),
              std::string::npos)
        << run.out;
  EXPECT_NE(run.out.find("\n2 files of A are in none of the 3 backups:\n\n"), std::string::npos) << run.out;
}

TEST(SeveralBackups, JsonNamesTheBackupsHoldingEachFile) {
  Fixture fixture;
  test::TempDir data;
  test::ProgramRun run = test::RunVarnotel({"--json", "--copies", "2", fixture.dir / "A", fixture.backups[0],
                                            fixture.backups[1], fixture.backups[2]},
                                           data.path(), fixture.dir.path());
  EXPECT_EQ(run.exit_code, 0) << run.err;
  std::map<std::string, std::set<std::string>> holders;
  QJsonObject summary;
  for (const QByteArray& line : QByteArray::fromStdString(run.out).split('\n')) {
    if (line.isEmpty()) continue;
    const QJsonObject object = QJsonDocument::fromJson(line).object();
    if (object["type"] == "summary") summary = object;
    if (object["type"] != "missing") continue;
    std::set<std::string>& held = holders[object["path"].toString().toStdString()];
    for (const auto& backup : object["backups"].toArray()) held.insert(backup.toObject()["path"].toString().toStdString());
    EXPECT_EQ(object["copies"].toInt(), static_cast<int>(held.size()));
  }
  std::map<std::string, std::set<std::string>> expected;
  for (const Listed& file : fixture.Expected(false, 2))
    expected[file.path] = std::set<std::string>(file.holders.begin(), file.holders.end());
  EXPECT_EQ(holders, expected) << run.out;
  const QJsonArray backups = summary["backups"].toArray();
  ASSERT_EQ(backups.size(), 3) << run.out;
  EXPECT_EQ(backups[2].toObject()["path"].toString().toStdString(), fixture.backups[2]);
  EXPECT_EQ(backups[2].toObject()["holds"].toInt(), 2);
  EXPECT_EQ(backups[2].toObject()["of"].toInt(), 7);
}

// What a command line of several backups may not ask, and the FULL word.
TEST(SeveralBackups, CommandLine) {
  Fixture fixture;
  fixture.dir.WriteFile("FULL/none-copy", "held by no backup", 100);
  struct Row {
    std::vector<std::string> arguments;  // "A", "B1"... and "@FULL" stand for the fixture's folders
    int exit_code;
    const char* err;
    std::vector<std::string> found;  // names below A, sorted
  };
  const Row rows[] = {
      {{"--copies", "0", "A", "B1", "B2"}, 2, "--copies takes a whole number of at least 1, not '0'", {}},
      {{"--copies", "2x", "A", "B1", "B2"}, 2, "not '2x'", {}},
      {{"--copies", "3", "A", "B1", "B2"}, 2, "--copies 3 asks for more copies than the 2 backups named", {}},
      {{"--copies=2", "A", "B1"}, 2, "than the 1 backup named", {}},
      {{"A", "B1", "B1/x"}, 2, "each must lie apart from the others", {}},
      {{"A", "B1", "B2", "B1"}, 2, "each must lie apart from the others", {}},
      {{"A", "B1", "A/docs"}, 2, "each must lie apart from Directory A", {}},
      {{"A", "B1", "FULL", "B2"}, 2, "unexpected argument", {}},
      {{"A", "B1", "/no/such/backup"}, 3, "Directory B does not exist: /no/such/backup", {}},
      // FULL after the directories is Full Checksums; after a "--" that
      // follows them, a folder.
      {{"A", "B1", "B2", "full"}, 0, "", {"hashed-twin.txt", "hashed.txt", "lookalike.txt", "none.txt"}},
      {{"A", "B1", "B2", "--", "@FULL"}, 0, "", {"hashed-twin.txt", "hashed.txt"}},
  };
  for (const Row& row : rows) {
    std::string shown;
    std::vector<std::string> arguments = {"--quiet"};
    for (const std::string& argument : row.arguments) {
      shown += argument + " ";
      if (argument == "@FULL") {
        arguments.push_back(fixture.dir / "FULL");
      } else {
        const bool folder = argument == "A" || argument.rfind("A/", 0) == 0 || argument.rfind("B", 0) == 0;
        arguments.push_back(folder ? fixture.dir / argument : argument);
      }
    }
    SCOPED_TRACE(shown);
    test::TempDir data;
    test::ProgramRun run = test::RunVarnotel(arguments, data.path(), fixture.dir.path());
    EXPECT_EQ(run.exit_code, row.exit_code) << run.err;
    EXPECT_NE(run.err.find(row.err), std::string::npos) << run.err;
    std::vector<std::string> found;
    for (const Listed& file : ReadListed(run.out)) found.push_back(file.path.substr((fixture.dir / "A/").size()));
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, row.found) << run.out;
  }
}

}  // namespace
}  // namespace varnotel
