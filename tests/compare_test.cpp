#include "compare/results.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>

#include <gtest/gtest.h>

#include "compare/copy_index.h"
#include "scan/tree_scan.h"
#include "tests/recording_window.h"
#include "platform/mutex.h"

namespace varnotel {
namespace {

class SortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetResultsForTest();
    ShownResults.window = &window_;
  }
  void TearDown() override {
    ShownResults.window = nullptr;
    ResetResultsForTest();
  }
  void Load(const std::vector<std::array<std::string, 3>>& rows) {
    auto set = std::make_unique<ResultRows>();
    int64_t key = 1;
    for (const auto& r : rows) set->Append({key++, r[0], r[1], r[2], "", ""});
    MutexLock lock(&ShownResults.mutex);
    ShownResults.rows = std::move(set);
  }
  // Shows with a column click and returns the file names of the list.
  std::string Click(int column) {
    testing::internal::CaptureStdout();
    ShowResults(column);
    last_out_ = testing::internal::GetCapturedStdout();
    std::string names;
    for (const ResultLine& line : window_.Results()) names += line.name + " ";
    return names;
  }
  test::RecordingWindow window_;
  std::string last_out_;
};

TEST_F(SortTest, FileNameTogglesAndSizeIsNumeric) {
  Load({{"/d/", "b", "10"}, {"/d/", "a", "9"}, {"/e/", "B", "5368709120"}, {"/c/", "c", "4294967297"}});
  EXPECT_EQ(Click(-1), "c a b B ");  // a first search is shown by path
  EXPECT_EQ(Click(1), "B a b c ");  // byte order while no collation is set: capitals first
  EXPECT_EQ(Click(1), "c b a B ");
  EXPECT_EQ(Click(1), "B a b c ");
  EXPECT_EQ(Click(2), "a b c B ");  // 9 < 10 < 4 GiB + 1 < 5 GiB
  EXPECT_EQ(Click(2), "B c b a ");
  EXPECT_EQ(Click(0), "c a b B ");  // the directory, then the name
  EXPECT_EQ(last_out_,
            "\nFound 4 files in A not anywhere in B:\n\nFILEFOUND 0: \"/c/c\"\nFILEFOUND 1: \"/d/a\"\n"
            "FILEFOUND 2: \"/d/b\"\nFILEFOUND 3: \"/e/B\"\n");
  ASSERT_EQ(window_.Results().size(), 4u);
  EXPECT_EQ(*window_.Results()[3].directory, "/e/");
  EXPECT_EQ(window_.Results()[3].size, "5368709120");
}

// The next search's rows come in the order the user chose last.
TEST_F(SortTest, TheNextSearchKeepsTheChosenOrder) {
  Load({{"/d/", "a", "9"}, {"/d/", "b", "10"}});
  Click(1);
  EXPECT_EQ(Click(1), "b a ");
  Load({{"/x/", "m", "1"}, {"/a/", "z", "2"}, {"/b/", "c", "3"}});
  EXPECT_EQ(Click(-1), "z m c ");
  MutexLock lock(&ShownResults.mutex);
  EXPECT_EQ(ShownResults.sort_column, 1);
  EXPECT_TRUE(ShownResults.sort_descending);
}

// The window's collation decides the texts' order; rows it holds alike
// follow the bytes of their paths, and the size column falls back on the
// path.
TEST_F(SortTest, TheCollationOrdersTheTextsAndTiesFollowThePath) {
  {
    MutexLock lock(&ShownResults.mutex);
    // Letter case ignored, as the window's collation does.
    ShownResults.text_ranking = [](const std::vector<std::string_view>& texts, const std::vector<uint32_t>& groups) {
      std::vector<uint32_t> ranks(texts.size());
      ForEachTextGroup(texts.size(), groups, [&](std::span<const uint32_t> members) {
        std::vector<std::string> folded;
        for (uint32_t member : members) {
          std::string lower(texts[member]);
          for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          folded.push_back(lower);
        }
        std::vector<std::string> distinct = folded;
        std::sort(distinct.begin(), distinct.end());
        for (size_t i = 0; i < members.size(); ++i)
          ranks[members[i]] =
              static_cast<uint32_t>(std::lower_bound(distinct.begin(), distinct.end(), folded[i]) - distinct.begin());
      });
      return ranks;
    };
  }
  Load({{"/d/", "b", "7"}, {"/D/", "A", "7"}, {"/d/", "a", "7"}, {"/c/", "C", "7"}});
  EXPECT_EQ(Click(1), "A a b C ");  // a alike: /D/A before /d/a by bytes
  EXPECT_EQ(Click(2), "C A a b ");  // equal sizes: by path, /c/ then /D/ and /d/ alike
  EXPECT_EQ(Click(2), "b a A C ");
  // Folders alike are one folder to the order: their names are ranked
  // together, not each folder's on its own.
  Load({{"/d/", "x", "7"}, {"/D/", "b", "7"}, {"/D/", "a", "7"}});
  EXPECT_EQ(Click(0), "a b x ");
  EXPECT_EQ(Click(2), "a b x ");
}

TEST_F(SortTest, SingleRowIsReprintedAndLeavesSortStateAlone) {
  Load({{"/d/", "a", "9"}, {"/d/", "b", "10"}});
  Click(1);
  Load({{"/d", "only", "3"}});
  EXPECT_EQ(Click(2), "only ");
  EXPECT_EQ(last_out_, "\nFound 1 files in A not anywhere in B:\n\nFILEFOUND 0: \"/d/only\"\n");
  MutexLock lock(&ShownResults.mutex);
  EXPECT_EQ(ShownResults.sort_column, 1);
  EXPECT_FALSE(ShownResults.sort_descending);
}

// Before the first search nothing is shown; a search that found nothing
// prints nothing and empties the list.
TEST_F(SortTest, NoResultsPrintNothing) {
  EXPECT_EQ(Click(0), "");
  EXPECT_EQ(last_out_, "");
  Load({{"/d/", "a", "9"}});
  EXPECT_EQ(Click(-1), "a ");
  Load({});
  EXPECT_EQ(Click(-1), "");
  EXPECT_EQ(last_out_, "");
}

}  // namespace
}  // namespace varnotel

namespace varnotel {
namespace {

constexpr const char* kSum1 = "0123456789ABCDEF0123456789ABCDEF01234567";
constexpr const char* kSum2 = "89ABCDEF0123456789ABCDEF0123456789ABCDEF";

// One side row; checksum nullptr: none; mtime kNoTime: NULL.
constexpr int64_t kNoTime = INT64_MIN;
SideRow MakeRow(int64_t size, int64_t mtime, const char* checksum) {
  SideRow row;
  row.size = size;
  row.has_mtime = mtime != kNoTime;
  row.mtime = row.has_mtime ? mtime : 0;
  SetWholeSecondTime(&row);
  if (checksum != nullptr)
    row.checksum = StoredChecksum::FromColumn(reinterpret_cast<const unsigned char*>(checksum),
                                              static_cast<int>(std::strlen(checksum)));
  return row;
}

// The list's rows, kept compactly, read back as the catalogue gave them:
// folders shared, times from mtimens or else whole seconds, rows removed
// and reordered without disturbing the others.
TEST(ResultRowsTest, RowsReadBackAsGiven) {
  ResultRows rows;
  rows.Append({7, "/a/", "x.txt", "12", "1700000000", ""});
  rows.Append({3, "/a", "y", "5368709120", "1", "1500000000123"});
  rows.Append({9, "/a/", "z z", "", "", ""});
  rows.Append({4, "/b/", "", "0", "bad", ""});
  EXPECT_EQ(rows.DirectoryCount(), 3u);  // "/a/" once; "/a" is another text
  EXPECT_EQ(rows.DirectoryOf(0), rows.DirectoryOf(2));
  struct Expected {
    int64_t key;
    std::string path;
    std::string size;
    int64_t time_ns;
  };
  auto check = [&rows](const std::vector<Expected>& expected) {
    ASSERT_EQ(rows.RowCount(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
      const ResultRow row = rows.RowAt(i);
      EXPECT_EQ(row.key(), expected[i].key) << i;
      EXPECT_EQ(row.FullPath(), expected[i].path) << i;
      EXPECT_EQ(row.size(), expected[i].size) << i;
      EXPECT_EQ(row.TimeNs(), expected[i].time_ns) << i;
    }
  };
  check({{7, "/a/x.txt", "12", 1700000000LL * 1000000000}, {3, "/a/y", "5368709120", 1500000000123},
         {9, "/a/z z", "", 0}, {4, "/b/", "0", 0}});
  rows.Reorder({3, 0, 2, 1});
  check({{4, "/b/", "0", 0}, {7, "/a/x.txt", "12", 1700000000LL * 1000000000}, {9, "/a/z z", "", 0},
         {3, "/a/y", "5368709120", 1500000000123}});
  rows.RemoveRows([](const ResultRow& row) { return row.key() == 4 || row.key() == 9; });
  check({{7, "/a/x.txt", "12", 1700000000LL * 1000000000}, {3, "/a/y", "5368709120", 1500000000123}});
  rows.Append({5, "/b/", "w", "1", "2", ""});
  check({{7, "/a/x.txt", "12", 1700000000LL * 1000000000}, {3, "/a/y", "5368709120", 1500000000123},
         {5, "/b/w", "1", 2000000000}});
}

// Texts ranked within their groups: each group's order on its own, alike
// texts sharing a place; no groups, one order for all.
TEST(ResultRowsTest, TextsRankedWithinTheirGroups) {
  const std::vector<std::string_view> texts = {"b", "a", "b", "c", "a", "a"};
  std::vector<std::vector<uint32_t>> seen;
  std::vector<uint32_t> ranks(texts.size());
  auto rank = [&](const std::vector<uint32_t>& groups) {
    seen.clear();
    ForEachTextGroup(texts.size(), groups, [&](std::span<const uint32_t> members) {
      seen.emplace_back(members.begin(), members.end());
      std::vector<std::string_view> sorted;
      for (uint32_t m : members) sorted.push_back(texts[m]);
      std::sort(sorted.begin(), sorted.end());
      sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
      for (uint32_t m : members)
        ranks[m] = static_cast<uint32_t>(std::lower_bound(sorted.begin(), sorted.end(), texts[m]) - sorted.begin());
    });
    return ranks;
  };
  EXPECT_EQ(rank({}), (std::vector<uint32_t>{1, 0, 1, 2, 0, 0}));
  EXPECT_EQ(seen, (std::vector<std::vector<uint32_t>>{{0, 1, 2, 3, 4, 5}}));
  EXPECT_EQ(rank({2, 0, 2, 0, 5, 0}), (std::vector<uint32_t>{0, 0, 0, 1, 0, 0}));
  EXPECT_EQ(seen, (std::vector<std::vector<uint32_t>>{{1, 3, 5}, {0, 2}, {4}}));  // groups with no text skipped
}

// The rule by which a file of A counts as copied, case by case, in both
// modes: one file of B against one file of A.
TEST(CopyRuleTest, FileOfAAgainstOneFileOfB) {
  const struct {
    const char* name;
    SideRow b;
    SideRow a;
    bool copied_normal;
    bool copied_full;
  } cases[] = {
      {"same size and checksum, other times", MakeRow(10, 1, kSum1), MakeRow(10, 2, kSum1), true, true},
      {"same size, other checksums, same time", MakeRow(10, 1, kSum1), MakeRow(10, 1, kSum2), false, false},
      {"same checksum, other size", MakeRow(11, 1, kSum1), MakeRow(10, 1, kSum1), false, false},
      {"neither hashed, same size and time", MakeRow(10, 5, nullptr), MakeRow(10, 5, nullptr), true, false},
      {"A unhashed, B hashed, same size and time", MakeRow(10, 5, kSum1), MakeRow(10, 5, nullptr), true, false},
      {"A hashed, B unhashed, same size and time", MakeRow(10, 5, nullptr), MakeRow(10, 5, kSum1), true, false},
      {"neither hashed, other times", MakeRow(10, 5, nullptr), MakeRow(10, 6, nullptr), false, false},
      {"neither hashed, other sizes", MakeRow(11, 5, nullptr), MakeRow(10, 5, nullptr), false, false},
      {"no time on B", MakeRow(10, kNoTime, nullptr), MakeRow(10, 5, nullptr), false, false},
      {"no time on either", MakeRow(10, kNoTime, nullptr), MakeRow(10, kNoTime, nullptr), false, false},
      {"both unhashed, no checksum never equals another", MakeRow(10, 1, nullptr), MakeRow(10, 2, nullptr), false,
       false},
      // Checksums are compared as the texts they are.
      {"lower-case text is another checksum", MakeRow(10, 1, "0123456789abcdef0123456789abcdef01234567"),
       MakeRow(10, 2, kSum1), false, false},
      {"odd text equal to itself", MakeRow(10, 1, "odd"), MakeRow(10, 2, "odd"), true, true},
      {"odd text against a digest", MakeRow(10, 1, "odd"), MakeRow(10, 2, kSum1), false, false},
      {"short prefix of a digest", MakeRow(10, 1, "0123"), MakeRow(10, 2, kSum1), false, false},
      // An empty checksum is one the scan cleared: none, equal to no other.
      {"both cleared, other times", MakeRow(10, 1, ""), MakeRow(10, 2, ""), false, false},
      {"both cleared, same time", MakeRow(10, 5, ""), MakeRow(10, 5, ""), true, false},
  };
  for (const auto& c : cases) {
    CopyIndex index;
    index.Add(c.b);
    index.Seal();
    EXPECT_EQ(index.Copied(c.a, false), c.copied_normal) << c.name;
    EXPECT_EQ(index.Copied(c.a, true), c.copied_full) << c.name;
    EXPECT_TRUE(index.HasSize(c.b.size)) << c.name;
  }
}

// The same row with its time to the nanosecond: second s, nanoseconds ns.
SideRow MakeTimedRow(int64_t size, int64_t s, int64_t ns, const char* checksum = nullptr) {
  SideRow row = MakeRow(size, s, checksum);
  row.mtime_ns = s * 1000000000 + ns;
  return row;
}

// Below the second: equal to the nanosecond, unless either side keeps only
// whole seconds; never across seconds.
TEST(CopyRuleTest, TimesBelowTheSecond) {
  const struct {
    const char* name;
    SideRow b;
    SideRow a;
    bool copied;
  } cases[] = {
      {"equal to the nanosecond", MakeTimedRow(10, 5, 123), MakeTimedRow(10, 5, 123), true},
      {"same second, other nanoseconds", MakeTimedRow(10, 5, 123), MakeTimedRow(10, 5, 124), false},
      {"B whole seconds", MakeTimedRow(10, 5, 0), MakeTimedRow(10, 5, 999999999), true},
      {"A whole seconds", MakeTimedRow(10, 5, 500), MakeTimedRow(10, 5, 0), true},
      {"A whole seconds, B in the next second", MakeTimedRow(10, 6, 1), MakeTimedRow(10, 5, 0), false},
      {"B whole seconds, A in the second before", MakeTimedRow(10, 5, 0), MakeTimedRow(10, 4, 999999999), false},
      {"before 1970, equal", MakeTimedRow(10, -3, 250), MakeTimedRow(10, -3, 250), true},
      {"before 1970, whole against a part", MakeTimedRow(10, -3, 0), MakeTimedRow(10, -3, 250), true},
      {"before 1970, other seconds", MakeTimedRow(10, -4, 0), MakeTimedRow(10, -3, 0), false},
  };
  for (const auto& c : cases) {
    CopyIndex index;
    index.Add(c.b);
    index.Seal();
    EXPECT_EQ(index.Copied(c.a, false), c.copied) << c.name;
    EXPECT_FALSE(index.Copied(c.a, true)) << c.name;
  }
}

// A group of A's files of one size and second that outnumbers B's is not
// settled by time; checksums still settle its files.
TEST(CopyRuleTest, OutnumberedGroupIsNotSettledByTime) {
  CopyIndex index;
  index.Add(MakeRow(10, 5, nullptr));
  index.Add(MakeRow(20, 5, nullptr));
  index.Add(MakeRow(20, 5, nullptr));  // two files of B of one size and time
  index.Add(MakeRow(30, 7, kSum1));
  index.Seal();
  index.NoteFilesOfA({{10, 5}, {10, 5}, {20, 5}, {20, 5}, {30, 7}, {30, 7}});
  EXPECT_FALSE(index.Copied(MakeRow(10, 5, nullptr), false));  // two of A, one of B
  EXPECT_TRUE(index.Copied(MakeRow(20, 5, nullptr), false));   // two of each
  EXPECT_TRUE(index.Copied(MakeRow(30, 7, kSum1), false));     // by checksum
  EXPECT_FALSE(index.Copied(MakeRow(30, 7, nullptr), false));  // one of B for two of A
  CopyIndex later;
  later.Add(MakeRow(10, 5, nullptr));
  later.Seal();
  later.SetOutnumbered(index.outnumbered());
  EXPECT_FALSE(later.Copied(MakeRow(10, 5, nullptr), false));
}

// Many files of B: any one of them that matches makes the copy; sizes
// and times of different files never combine.
TEST(CopyRuleTest, ManyFilesOfB) {
  CopyIndex index;
  for (int64_t i = 0; i < 1000; ++i) index.Add(MakeRow(i + 1, 100 + i, i % 2 == 0 ? kSum1 : nullptr));
  index.Seal();
  EXPECT_TRUE(index.Copied(MakeRow(501, 600, nullptr), false));   // file 500 (hashed), A unhashed
  EXPECT_TRUE(index.Copied(MakeRow(502, 601, kSum2), false));     // file 501 unhashed
  EXPECT_FALSE(index.Copied(MakeRow(501, 601, nullptr), false));  // size of one file, time of another
  EXPECT_TRUE(index.Copied(MakeRow(501, 1, kSum1), true));
  EXPECT_FALSE(index.Copied(MakeRow(502, 1, kSum1), true));  // file 501 has no checksum
  EXPECT_FALSE(index.HasSize(0));
  EXPECT_FALSE(index.HasSize(1001));
}

// A row with a value this program never stores is no copy, and has none.
TEST(CopyRuleTest, OddRowsNeverMatch) {
  SideRow odd_b = MakeRow(10, 5, kSum1);
  odd_b.odd = true;
  CopyIndex index;
  index.Add(odd_b);
  index.Add(MakeRow(20, 5, kSum1));
  index.Seal();
  EXPECT_FALSE(index.HasSize(10));
  EXPECT_FALSE(index.Copied(MakeRow(10, 5, kSum1), false));
  SideRow odd_a = MakeRow(20, 5, kSum1);
  odd_a.odd = true;
  EXPECT_FALSE(index.Copied(odd_a, false));
  EXPECT_FALSE(index.Copied(odd_a, true));
  EXPECT_TRUE(index.Copied(MakeRow(20, 5, kSum1), true));
}

// The index of B's files read in ranges and merged answers every question
// as the index of one read does, and so do A's groups given in sorted runs.
TEST(CopyRuleTest, IndexMergedFromRangesAnswersAsOne) {
  const char* const checksums[] = {nullptr, kSum1, kSum2, "odd"};
  std::vector<SideRow> rows;
  uint32_t seed = 7;
  auto next = [&seed](uint32_t below) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % below;
  };
  for (int i = 0; i < 400; ++i) {
    SideRow row = MakeTimedRow(1 + next(12), 100 + next(4), next(3) == 0 ? 0 : next(3) * 1000, checksums[next(4)]);
    if (next(9) == 0) row.has_mtime = false;
    rows.push_back(row);
  }
  std::vector<SizeSecond> groups_of_a;
  for (int i = 0; i < 200; ++i) groups_of_a.emplace_back(1 + next(12), 100 + next(4));
  CopyIndex whole;
  for (const SideRow& row : rows) whole.Add(row);
  whole.Seal();
  whole.NoteFilesOfA(groups_of_a);
  for (size_t parts : {1, 2, 3, 7}) {
    std::vector<CopyIndex> indexes(parts);
    for (size_t i = 0; i < rows.size(); ++i) indexes[i * parts / rows.size()].Add(rows[i]);
    for (CopyIndex& index : indexes) index.Seal();
    CopyIndex merged = CopyIndex::Merge(std::move(indexes));
    std::vector<std::vector<SizeSecond>> runs(parts);
    for (size_t i = 0; i < groups_of_a.size(); ++i) runs[i % parts].push_back(groups_of_a[i]);
    for (std::vector<SizeSecond>& run : runs) std::sort(run.begin(), run.end());
    merged.NoteSortedFilesOfA(std::move(runs));
    EXPECT_EQ(merged.outnumbered(), whole.outnumbered()) << parts << " parts";
    for (const SideRow& a : rows) {
      for (bool full : {false, true})
        EXPECT_EQ(merged.Copied(a, full), whole.Copied(a, full)) << parts << " parts, size " << a.size;
      EXPECT_EQ(merged.HasSize(a.size + 1), whole.HasSize(a.size + 1)) << parts << " parts";
    }
  }
}

}  // namespace
}  // namespace varnotel
