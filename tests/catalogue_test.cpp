#include "catalogue/catalogue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "catalogue/row_set.h"
#include "catalogue/tree_scans.h"
#include "platform/platform.h"
#include "log/log.h"
#include "tests/test_support.h"

namespace varnotel {
namespace {

class CatalogueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_folder_ = test::UseFreshDataFolder();
    ResetCatalogueForTest();
    ResetLogForTest();
  }
  void TearDown() override { ResetCatalogueForTest(); }
  std::string LogFileText() { return test::ReadWholeFile(data_folder_ + "/Varnotel-DEBUG.log"); }
  std::string Column(const std::string& sql, size_t column = 0) {
    RowSetPtr rows = RunRowQuery(sql);
    std::string joined;
    for (size_t i = 0; i < rows->RowCount(); ++i) joined += (i ? "," : "") + rows->Cell(i, column);
    return joined;
  }
  std::string data_folder_;
};

// The walks leave the catalogue's own files out from their first folder
// on, while the catalogue is still being opened and checked: its path is
// known before any open.
TEST_F(CatalogueTest, PathKnownBeforeTheFirstOpen) {
  EXPECT_EQ(CatalogueFilePath(), data_folder_ + "/Varnotel.sqlite");
  EXPECT_EQ(CatalogueConnection(), nullptr);
}

TEST_F(CatalogueTest, FreshFolderGetsTableIndexesAndLines) {
  testing::internal::CaptureStdout();
  OpenCatalogue();
  testing::internal::GetCapturedStdout();
  const std::string path = data_folder_ + "/Varnotel.sqlite";
  EXPECT_EQ(CatalogueFilePath(), path);
  std::string log = LogFileText();
  EXPECT_NE(log.find("Opened database file OK '" + path + "'\r\n"), std::string::npos);
  EXPECT_NE(log.find("Created DB Tables OK\r\n"), std::string::npos);
  EXPECT_EQ(Column("SELECT name FROM pragma_table_info('files')", 0),
            "key,dirpathtoplevel,dirpath,filename,filenameorig,filetype,size,mtime,checksum,mtimechecksum,flag,"
            "hashedsize,hashedmtimens,hashedctimens,hashedinode,mtimens");
  EXPECT_EQ(Column("SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'files' ORDER BY rowid"),
            "filepath");
  EXPECT_EQ(Column("SELECT name FROM pragma_table_info('trees')", 0), "uuid,pathinside,label,treepath,setaside,lastseen");
  EXPECT_EQ(Column("PRAGMA page_size"), "16384");  // chosen before the first table was written
  // Names compare byte for byte: case twins are two rows, and '=' tells them apart.
  RunOnce("INSERT INTO files (dirpath, filename) VALUES ('/d/', 'Report.txt'), ('/d/', 'report.txt')");
  EXPECT_EQ(Column("SELECT count(*) FROM files WHERE dirpath = '/d/' AND filename = 'report.txt'"), "1");
  EXPECT_EQ(Column("SELECT count(*) FROM files WHERE flag IS NULL"), "2");
}

TEST_F(CatalogueTest, SecondOpenConfirmsWithoutChangeOrNewConnection) {
  testing::internal::CaptureStdout();
  OpenCatalogue();
  sqlite3* first = CatalogueConnection();
  RunOnce("INSERT INTO files (dirpath, filename, checksum) VALUES ('/d/', 'a', 'C')");
  OpenCatalogue();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(CatalogueConnection(), first);
  std::string log = LogFileText();
  EXPECT_EQ(log.find("Opened database file OK"), log.rfind("Opened database file OK"));
  EXPECT_NE(log.find("Created DB Tables OK"), log.rfind("Created DB Tables OK"));
  EXPECT_EQ(Column("SELECT checksum FROM files"), "C");
  EXPECT_EQ(Column("SELECT count(*) FROM sqlite_master WHERE type = 'index'"), "1");
  // A new process (here: a closed and reopened connection) keeps the rows.
  ResetCatalogueForTest();
  OpenCatalogue();
  EXPECT_EQ(Column("SELECT checksum FROM files"), "C");
}

TEST_F(CatalogueTest, TwoThreadsOpeningTogetherGetOneConnection) {
  testing::internal::CaptureStdout();
  std::thread a([] { OpenCatalogue(); }), b([] { OpenCatalogue(); });
  a.join();
  b.join();
  testing::internal::GetCapturedStdout();
  std::string log = LogFileText();
  size_t first = log.find("Opened database file OK");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(log.find("Opened database file OK", first + 1), std::string::npos);
}

// A file that is not a database, or one whose pages are broken, is never
// believed: it is moved aside with its journal, the user told once, and a
// fresh catalogue takes its place.
TEST_F(CatalogueTest, DamagedCatalogueIsMovedAsideAndReplaced) {
  const std::string path = data_folder_ + "/Varnotel.sqlite";
  long page_size = 0;
  struct Damage {
    const char* name;
    std::function<void()> apply;
  };
  const Damage damages[] = {
      {"not a database", [&] {
         const std::string garbage(5000, 'g');
         FILE* file = fopen(path.c_str(), "wb");
         fwrite(garbage.data(), 1, garbage.size(), file);
         fclose(file);
       }},
      {"truncated", [&] { ASSERT_EQ(truncate(path.c_str(), page_size + 100), 0); }},
      {"broken table page", [&] {
         FILE* file = fopen(path.c_str(), "r+b");
         fseek(file, page_size * 2 + 8, SEEK_SET);  // the page header of a page of `files`
         const std::string junk(64, '\xff');
         fwrite(junk.data(), 1, junk.size(), file);
         fclose(file);
       }},
  };
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.name);
    ResetCatalogueForTest();
    for (const std::string& leftover : {path, path + "-journal"}) unlink(leftover.c_str());
    OpenCatalogue();
    for (int i = 0; i < 300; ++i)
      RunOnce("INSERT INTO files (dirpath, filename, size, checksum) VALUES ('/d/', 'f" + std::to_string(i) +
              "', 1, 'C')");
    page_size = std::stol(Column("PRAGMA page_size"));
    ResetCatalogueForTest();
    damage.apply();
    std::vector<std::string> boxes;
    SetMessageBoxHandler([&](const std::string& caption, const std::string& text) { boxes.push_back(caption + text); });
    testing::internal::CaptureStdout();
    OpenCatalogue();
    testing::internal::GetCapturedStdout();
    SetMessageBoxHandler(nullptr);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].rfind("Catalogue damaged", 0), 0u) << boxes[0];
    const size_t aside_at = boxes[0].find(path + ".damaged-");
    ASSERT_NE(aside_at, std::string::npos) << boxes[0];
    const std::string aside = boxes[0].substr(aside_at, boxes[0].find(". A new", aside_at) - aside_at);
    EXPECT_FALSE(test::ReadWholeFile(aside).empty()) << aside;
    EXPECT_EQ(Column("SELECT count(*) FROM files"), "0");
    EXPECT_EQ(Column("PRAGMA quick_check"), "ok");
    unlink(aside.c_str());
  }
}

// Damage only the check of the whole file finds (a page of a table no
// search reads): an open that checks at once moves the file aside and says
// so; one that checks beside its caller (the scans, and the window's looks
// at the catalogue) leaves the file where it is, says nothing, and keeps
// the verdict for whoever asks (the search's commit and comparison), until
// the catalogue is replaced.
TEST_F(CatalogueTest, CheckAtOnceOrBesideTheCaller) {
  const std::string path = data_folder_ + "/Varnotel.sqlite";
  for (const DamageCheck check : {DamageCheck::kNow, DamageCheck::kBeside}) {
    const bool beside = check == DamageCheck::kBeside;
    SCOPED_TRACE(beside ? "beside" : "now");
    ResetCatalogueForTest();
    for (const std::string& leftover : {path, path + "-journal"}) unlink(leftover.c_str());
    testing::internal::CaptureStdout();
    OpenCatalogue();
    RunOnce("CREATE TABLE spare AS WITH RECURSIVE n(i) AS ( SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300 ) "
            "SELECT i, randomblob(200) AS b FROM n");
    const long page_size = std::stol(Column("PRAGMA page_size"));
    const long root = std::stol(Column("SELECT rootpage FROM sqlite_master WHERE name = 'spare'"));
    ResetCatalogueForTest();
    FILE* file = fopen(path.c_str(), "r+b");
    ASSERT_NE(file, nullptr);
    fseek(file, (root - 1) * page_size + 8, SEEK_SET);
    const std::string junk(512, '\0');
    fwrite(junk.data(), 1, junk.size(), file);
    fclose(file);
    const std::string damaged = test::ReadWholeFile(path);
    std::vector<std::string> boxes;
    SetMessageBoxHandler([&](const std::string& caption, const std::string&) { boxes.push_back(caption); });
    OpenCatalogue(check);
    const std::string problem = CatalogueCheckProblem();
    testing::internal::GetCapturedStdout();
    SetMessageBoxHandler(nullptr);
    EXPECT_EQ(boxes.size(), beside ? 0u : 1u);
    EXPECT_EQ(test::ReadWholeFile(path) == damaged, beside);
    EXPECT_EQ(problem.empty(), !beside) << problem;
    if (!beside) continue;
    EXPECT_EQ(CatalogueCheckProblem(), problem);  // said again, not forgotten once asked
    boxes.clear();
    SetMessageBoxHandler([&](const std::string& caption, const std::string&) { boxes.push_back(caption); });
    NoteCatalogueDamage(problem);
    testing::internal::CaptureStdout();
    ReplaceDamagedCatalogue();
    testing::internal::GetCapturedStdout();
    SetMessageBoxHandler(nullptr);
    EXPECT_EQ(boxes, std::vector<std::string>{"Catalogue damaged"});
    EXPECT_EQ(CatalogueCheckProblem(), "");
    EXPECT_EQ(Column("PRAGMA quick_check"), "ok");
  }
}

// A tree's rows counted (those of size > 0, those with a checksum, their
// bytes) the same whether the table is read in ranges of keys on readers
// of their own or at once through the shared connection: every key taken
// (600,000 of them make the ranges), so that a row at a range's edge
// counted twice or missed shows; no row of a tree whose name only begins
// alike counted.
TEST_F(CatalogueTest, TreeRowsCountedAlikeInRangesOfKeysAndAtOnce) {
  testing::internal::CaptureStdout();
  OpenCatalogue();
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(RunOnce("INSERT INTO files ( key, dirpath, filename, size, checksum ) "
                    "WITH RECURSIVE n(i) AS ( SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 600000 ) "
                    "SELECT i, CASE i % 4 WHEN 0 THEN '/t/' WHEN 1 THEN '/t/sub/' WHEN 2 THEN '/tx/' ELSE '/u/' END, "
                    "'f' || i, CASE WHEN i % 11 = 0 THEN 0 ELSE i % 1000 END, CASE WHEN i % 3 = 0 THEN '' ELSE 'C' END "
                    "FROM n"),
            SQLITE_OK);
  int64_t files = 0;
  int64_t hashed = 0;
  uint64_t bytes = 0;
  for (int64_t i = 1; i <= 600000; ++i) {
    const int64_t size = i % 11 == 0 ? 0 : i % 1000;
    if (i % 4 >= 2 || size == 0) continue;
    ++files;
    hashed += i % 3 == 0 ? 0 : 1;
    bytes += static_cast<uint64_t>(size);
  }
  for (const bool readers : {true, false}) {
    SCOPED_TRACE(readers ? "in ranges, on readers" : "at once");
    RefuseCatalogueReadersForTest(!readers);
    const TreeRowCounts counts = CountTreeRows("/t");
    EXPECT_EQ(counts.files, files);
    EXPECT_EQ(counts.hashed, hashed);
    EXPECT_EQ(counts.bytes, bytes);
  }
  RefuseCatalogueReadersForTest(false);
}

// The catalogue holds the names of the user's files: it is its owner's
// alone whatever the umask, and so is its journal, which SQLite makes with
// the database's mode.
TEST_F(CatalogueTest, CatalogueAndJournalAreTheOwnersAloneUnderAnyUmask) {
  struct ScopedUmask {
    mode_t saved = umask(0);
    ~ScopedUmask() { umask(saved); }
  } open_umask;
  testing::internal::CaptureStdout();
  OpenCatalogue();
  testing::internal::GetCapturedStdout();
  const std::string path = data_folder_ + "/Varnotel.sqlite";
  ASSERT_EQ(RunOnce("BEGIN IMMEDIATE"), SQLITE_OK);
  EXPECT_EQ(RunOnce("INSERT INTO files (dirpath, filename) VALUES ('/d/', 'f')"), SQLITE_OK);
  struct stat database {}, journal {};
  EXPECT_EQ(stat(path.c_str(), &database), 0);
  EXPECT_EQ(stat((path + "-journal").c_str(), &journal), 0);
  RunOnce("ROLLBACK");
  EXPECT_EQ(database.st_mode & 07777, 0600u);
  EXPECT_EQ(journal.st_mode & 07777, 0600u);
}

TEST_F(CatalogueTest, ClearBeforeAnySearchOpensAndEmpties) {
  testing::internal::CaptureStdout();
  ClearCatalogue();
  RunOnce("INSERT INTO files (dirpath, filename) VALUES ('/d/', 'a')");
  ClearCatalogue();
  testing::internal::GetCapturedStdout();
  std::string log = LogFileText();
  EXPECT_NE(log.find("Opened database file OK"), std::string::npos);
  EXPECT_NE(log.find("DB Empty\n"), log.rfind("DB Empty\n"));
  EXPECT_EQ(Column("SELECT count(*) FROM files"), "0");
  EXPECT_EQ(Column("SELECT count(*) FROM sqlite_master WHERE type = 'index'"), "1");
}

TEST_F(CatalogueTest, RowSetRules) {
  testing::internal::CaptureStdout();
  OpenCatalogue();
  testing::internal::GetCapturedStdout();
  int rc = 0;
  RowSetPtr rows = RunRowQuery("SELECT 0, -5, 4294967296, NULL, 'x'", &rc);
  EXPECT_EQ(rc, SQLITE_DONE);
  ASSERT_EQ(rows->RowCount(), 1u);
  EXPECT_EQ(rows->RowAt(0), (Row{"0", "-5", "4294967296", "", "x"}));
  // Integer cells read back as numbers; a NULL or a text is none.
  EXPECT_EQ(IntegerCell(rows->Cell(0, 1)), -5);
  EXPECT_EQ(IntegerCell(rows->Cell(0, 2)), int64_t{4294967296});
  for (const char* not_a_number : {"", "x", "12a", " 1", "99999999999999999999"})
    EXPECT_FALSE(IntegerCell(not_a_number).has_value()) << not_a_number;

  EXPECT_EQ(RunRowQuery("SELECT 1; SELECT 2")->RowAt(0), Row{"1"});
  EXPECT_EQ(RunRowQuery("SELEKT nonsense", &rc)->RowCount(), 0u);
  EXPECT_EQ(rc, SQLITE_ERROR);
  EXPECT_EQ(RunRowQuery("SELECT 1 WHERE 0")->RowCount(), 0u);

  // Names that are not UTF-8 come back byte for byte.
  const std::string name = "caf\xe9-\xff\xfe.txt";
  Statement insert("INSERT INTO files (dirpath, filename) VALUES ('/d/', ?1)");
  insert.BindText(1, name);
  insert.StepAndReset();
  EXPECT_EQ(RunRowQuery("SELECT filename FROM files")->Cell(0, 0), name);

  RowSetPtr empty;
  FreeRowSet(empty);
  FreeRowSet(rows);
  EXPECT_EQ(rows, nullptr);
}

TEST_F(CatalogueTest, NoConnectionGivesEmptySets) {
  EXPECT_EQ(CatalogueConnection(), nullptr);
  int rc = 0;
  EXPECT_EQ(RunRowQuery("SELECT 1", &rc)->RowCount(), 0u);
  EXPECT_NE(rc, SQLITE_DONE);
}

}  // namespace
}  // namespace varnotel

namespace varnotel {
namespace {

// A transaction keeps its rows only when committed, joins one that is open
// already, and gives a refused commit back as busy with the rows gone.
TEST_F(CatalogueTest, TransactionKeepsRowsOnlyWhenCommitted) {
  OpenCatalogue();
  auto insert = [](const std::string& name) {
    return RunOnce("INSERT INTO files ( dirpath, filename, size ) VALUES ( '/t/', '" + name + "', 1 )");
  };
  {
    Transaction kept;
    ASSERT_TRUE(kept.ok());
    ASSERT_EQ(insert("kept"), SQLITE_OK);
    EXPECT_TRUE(kept.Commit().ok());
  }
  {
    Transaction dropped;
    ASSERT_EQ(insert("dropped"), SQLITE_OK);
  }
  {
    Transaction outer;
    {
      Transaction inner;  // joins: neither commits nor rolls back
      ASSERT_EQ(insert("inner"), SQLITE_OK);
      EXPECT_TRUE(inner.Commit().ok());
    }
    EXPECT_EQ(sqlite3_get_autocommit(CatalogueConnection()), 0);
    EXPECT_TRUE(outer.Commit().ok());
  }
  EXPECT_EQ(Column("SELECT filename FROM files ORDER BY filename"), "inner,kept");
  // Another program reads: the commit cannot get its lock.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(sqlite3_db_filename(CatalogueConnection(), "main"), &other), SQLITE_OK);
  {
    Statement read("SELECT filename FROM files", other);
    ASSERT_EQ(sqlite3_step(read.get()), SQLITE_ROW);
    SetBusyBudgetForTest(0);
    Transaction refused;
    ASSERT_EQ(insert("refused"), SQLITE_OK);
    const Status committed = refused.Commit();
    EXPECT_EQ(committed.kind(), Status::Kind::kBusy) << committed.text();
    EXPECT_NE(sqlite3_get_autocommit(CatalogueConnection()), 0);
  }
  sqlite3_close_v2(other);
  ResetCatalogueFailures();
  EXPECT_EQ(Column("SELECT filename FROM files ORDER BY filename"), "inner,kept");
}

// A reader of this process refused by the program's own write transaction
// (one that holds the catalogue locked, as a transaction does once its
// changes outgrow the page cache) asks for the commit and waits for it,
// whatever is left of the time kept for other programs; the writer, idle
// meanwhile, commits only because it was asked.
TEST_F(CatalogueTest, ReaderRefusedByTheProgramsOwnWriteAsksForTheCommitAndWaits) {
  OpenCatalogue();
  ASSERT_EQ(RunOnce("INSERT INTO files ( dirpath, filename, size ) VALUES ( '/t/', 'f', 1 )"), SQLITE_OK);
  CatalogueReader reader = OpenCatalogueReader();
  ASSERT_NE(reader, nullptr);
  SetBusyBudgetForTest(0);
  std::atomic<bool> holding{false};
  std::thread writer([&] {
    sqlite3* db = CatalogueConnection();
    ASSERT_EQ(sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    OwnWrite own_write;
    ASSERT_EQ(sqlite3_exec(db, "UPDATE files SET size = 2", nullptr, nullptr, nullptr), SQLITE_OK);
    holding = true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!TakeOwnReadRefused() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  });
  while (!holding) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  Statement read("SELECT size FROM files", reader.get());
  EXPECT_EQ(sqlite3_step(read.get()), SQLITE_ROW) << sqlite3_errmsg(reader.get());
  EXPECT_EQ(sqlite3_column_int(read.get(), 0), 2);
  sqlite3_reset(read.get());
  writer.join();
  ResetCatalogueFailures();
}

// A commit of the shared connection that meets a read of this process's
// own reader waits for it, whatever is left of the time kept for other
// programs; without the read marked as its own, the spent budget fails it.
TEST(OwnReaders, CommitWaitsForTheProgramsOwnReadWithoutSpendingTheBudget) {
  for (const bool marked : {true, false}) {
    SCOPED_TRACE(marked ? "read marked as the program's own" : "read of another program");
    ResetCatalogueForTest();
    test::UseFreshDataFolder();
    OpenCatalogue();
    for (int i = 0; i < 50; ++i)
      ASSERT_EQ(RunOnce("INSERT INTO files ( dirpath, filename, size ) VALUES ( '/t/', 'f" + std::to_string(i) +
                        "', " + std::to_string(i + 1) + " )"),
                SQLITE_OK);
    CatalogueReader reader = OpenCatalogueReader();
    ASSERT_NE(reader, nullptr);
    std::optional<OwnRead> own_read;
    if (marked) own_read.emplace();
    Statement read("SELECT size FROM files", reader.get());
    ASSERT_EQ(sqlite3_step(read.get()), SQLITE_ROW);  // the reader holds its read lock
    SetBusyBudgetForTest(0);
    int committed = -1;
    std::thread writer([&] {
      sqlite3* db = CatalogueConnection();
      sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
      sqlite3_exec(db, "UPDATE files SET size = size + 1", nullptr, nullptr, nullptr);
      committed = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
      if (committed != SQLITE_OK) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    sqlite3_reset(read.get());  // the read's slice ends
    own_read.reset();
    writer.join();
    ResetCatalogueFailures();
    EXPECT_EQ(committed, marked ? SQLITE_OK : SQLITE_BUSY);
  }
  ResetCatalogueForTest();
}

}  // namespace
}  // namespace varnotel
