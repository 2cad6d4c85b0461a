#include "compare/results.h"

#include <gtest/gtest.h>

#include "scan/tree_scan.h"
#include "tests/recording_window.h"

namespace varnotel {
namespace {

class SortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetResultsForTest();
    ResultsWindow = &window_;
  }
  void TearDown() override {
    ResultsWindow = nullptr;
    ResetResultsForTest();
  }
  void Load(const std::vector<std::array<std::string, 3>>& rows) {
    auto set = std::make_unique<CArrayArraysStrings>();
    int key = 1;
    for (const auto& r : rows) {
      set->Append({std::to_string(key), r[0], r[1], r[2], "", std::to_string(key)});
      ++key;
    }
    std::lock_guard<std::mutex> lock(ResultRowsMutex);
    ResultRows = std::move(set);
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
  EXPECT_EQ(Click(-1), "b a B c ");
  EXPECT_EQ(Click(1), "B a b c ");  // byte order: capitals first
  EXPECT_EQ(Click(1), "c b a B ");
  EXPECT_EQ(Click(1), "B a b c ");
  EXPECT_EQ(Click(2), "a b c B ");  // 9 < 10 < 4 GiB + 1 < 5 GiB
  EXPECT_EQ(Click(2), "B c b a ");
  EXPECT_EQ(Click(0), "c b a B ");
  EXPECT_EQ(last_out_,
            "\nFound 4 files in A not anywhere in B:\n\nFILEFOUND 0: \"/c/c\"\nFILEFOUND 1: \"/d/b\"\n"
            "FILEFOUND 2: \"/d/a\"\nFILEFOUND 3: \"/e/B\"\n");
  ASSERT_EQ(window_.Results().size(), 4u);
  EXPECT_EQ(window_.Results()[3].directory, "/e/");
  EXPECT_EQ(window_.Results()[3].size, "5368709120");
}

TEST_F(SortTest, SingleRowIsReprintedAndLeavesSortStateAlone) {
  Load({{"/d/", "a", "9"}, {"/d/", "b", "10"}});
  Click(1);
  Load({{"/d", "only", "3"}});
  EXPECT_EQ(Click(2), "only ");
  EXPECT_EQ(last_out_, "\nFound 1 files in A not anywhere in B:\n\nFILEFOUND 0: \"/d/only\"\n");
  EXPECT_EQ(SortColumn, 1);
  EXPECT_FALSE(SortDescending);
}

TEST_F(SortTest, NoResultsPrintNothing) {
  EXPECT_EQ(Click(0), "");
  EXPECT_EQ(last_out_, "");
  Load({});
  EXPECT_EQ(Click(-1), "");
  EXPECT_EQ(last_out_, "");
}

}  // namespace
}  // namespace varnotel
