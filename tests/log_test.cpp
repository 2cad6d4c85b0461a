#include "log/log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <thread>
#include <unistd.h>

#include "platform/platform.h"
#include "tests/recording_window.h"
#include "tests/test_support.h"

namespace varnotel {
namespace {

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_folder_ = test::UseFreshDataFolder();
    ResetLogForTest();
    SetTickSourceForTest([] { return 4242u; });
  }
  void TearDown() override {
    SetTickSourceForTest(nullptr);
    ResetLogForTest();
  }
  std::string LogFileText() { return test::ReadWholeFile(data_folder_ + "/Varnotel-DEBUG.log"); }
  std::string data_folder_;
};

TEST_F(LogTest, LineIsTickColonMessageAndPercentSurvives) {
  testing::internal::CaptureStdout();
  LogPrintf(nullptr, "INN IDC_GO\n");
  LogPrintf(nullptr, "%s", "100% done_'x'\r\n");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "4242:INN IDC_GO\n4242:100% done_'x'\r\n");
  EXPECT_EQ(LogFileText(), out);
}

TEST_F(LogTest, FirstWindowedCallShowsNoticeOnceInDocumentedOrder) {
  test::RecordingWindow box;
  testing::internal::CaptureStdout();
  LogPrintf(&box, "first\r\n");
  LogPrintf(&box, "second\r\n");
  std::string out = testing::internal::GetCapturedStdout();
  const std::string path = data_folder_ + "/Varnotel-DEBUG.log";
  const std::string notice = "4242:\r\n\r\nLog file Location: " + path + "\r\n\r\n";
  const std::string extended = "4242:first\r\n \r\n\rLOG FILE LOCATION: " + path + "\r\n\r\n";
  std::vector<std::string> lines = box.LogLines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], notice);
  EXPECT_EQ(lines[1], extended);
  EXPECT_EQ(lines[2], "4242:second\r\n");
  // The file has the caller's line first, without the suffix, then the notice.
  EXPECT_EQ(LogFileText(), "4242:first\r\n" + notice + "4242:second\r\n");
  EXPECT_EQ(out, "The full path name is:  " + path + "\n" + notice + extended + "4242:second\r\n");
}

TEST_F(LogTest, NothingAnywhereOnceClosing) {
  test::RecordingWindow box;
  LogPrintf(nullptr, "before\n");
  LogClosing = true;
  testing::internal::CaptureStdout();
  LogPrintf(&box, "after\r\n");
  ReportError(ENOENT, "CalcCheckSumAndUpdate - ", false, std::string("/x"));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(box.LogLines().empty());
  EXPECT_EQ(LogFileText(), "4242:before\n");
}

TEST_F(LogTest, OverlongMessageIsCutToTheLineBuffer) {
  testing::internal::CaptureStdout();
  LogPrintf(nullptr, "%s", std::string(100000, 'x').c_str());
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.size(), kLogLineBytes - 1);
  EXPECT_EQ(out.substr(0, 6), "4242:x");
}

// Lines logged together must read exactly as the same lines logged one by
// one: in the file, on standard output and in the box, the first call's
// notice and a cut overlong line included.
TEST_F(LogTest, LinesLoggedTogetherReadAsLinesLoggedOneByOne) {
  const std::vector<std::string> messages = {"A - File Scan: Files: 1 Time: 1 Speed: 1000\r\n", "100% 'x'\r\n",
                                             std::string(40000, 'y'), "last\r\n"};
  struct Written {
    std::string file, out;
    std::vector<std::string> box;
  };
  auto write = [&](bool together) {
    ResetLogForTest();
    std::remove((data_folder_ + "/Varnotel-DEBUG.log").c_str());
    test::RecordingWindow box;
    testing::internal::CaptureStdout();
    LogPrintf(nullptr, "before\n");
    for (WindowOps* target : {static_cast<WindowOps*>(&box), static_cast<WindowOps*>(nullptr)}) {
      if (together) {
        LogLines(target, messages);
      } else {
        for (const std::string& message : messages) LogPrintf(target, "%s", message.c_str());
      }
    }
    Written written;
    written.out = testing::internal::GetCapturedStdout();
    written.file = LogFileText();
    written.box = box.LogLines();
    return written;
  };
  const Written one_by_one = write(false);
  const Written together = write(true);
  EXPECT_EQ(together.file, one_by_one.file);
  EXPECT_EQ(together.out, one_by_one.out);
  EXPECT_EQ(together.box, one_by_one.box);
  EXPECT_EQ(together.box.size(), messages.size() + 1);  // and the notice
  EXPECT_NE(together.file.find("4242:" + std::string(kLogLineBytes - 6, 'y') + "4242:last"), std::string::npos);
}

TEST_F(LogTest, ConcurrentLinesNeverMix) {
  testing::internal::CaptureStdout();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      std::string body(200, static_cast<char>('a' + t));
      for (int i = 0; i < 200; ++i) LogPrintf(nullptr, "%s\n", body.c_str());
    });
  }
  for (auto& thread : threads) thread.join();
  testing::internal::GetCapturedStdout();
  std::string text = LogFileText();
  std::regex whole_line("4242:(a{200}|b{200}|c{200}|d{200})");
  size_t count = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    ASSERT_NE(end, std::string::npos);
    EXPECT_TRUE(std::regex_match(text.substr(pos, end - pos), whole_line));
    pos = end + 1;
    ++count;
  }
  EXPECT_EQ(count, 800u);
}

TEST_F(LogTest, ReportLastErrorLineAndBox) {
  std::string caption, text;
  SetMessageBoxHandler([&](const std::string& c, const std::string& t) {
    caption = c;
    text = t;
  });
  testing::internal::CaptureStdout();
  errno = EACCES;
  ReportLastError("FindFirstFileW", true, std::string("/data/x"));
  std::string out = testing::internal::GetCapturedStdout();
  SetMessageBoxHandler(nullptr);
  EXPECT_EQ(out, "4242:\r\nError from FindFirstFileW /data/x:Permission denied\r\n");
  EXPECT_EQ(caption, "FindFirstFileW");
  EXPECT_EQ(text, "\r\nError from FindFirstFileW /data/x: Permission denied\r\n");
}

// One unit style for every byte count: binary units, and no "1024.0" of a
// unit where the next one fits.
TEST(ByteCount, BinaryUnitsAtTheirBoundaries) {
  const struct {
    uint64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0 bytes"},
      {1, "1 byte"},
      {1023, "1023 bytes"},
      {1024, "1.0 KiB"},
      {90000, "87.9 KiB"},
      {1048524, "1023.9 KiB"},
      {1048525, "1.0 MiB"},  // 1023.95 KiB
      {1048575, "1.0 MiB"},
      {1572864, "1.5 MiB"},
      {5368709120, "5.0 GiB"},
      {1099511627776, "1.0 TiB"},
      {UINT64_MAX, "16.0 EiB"},
  };
  for (const auto& c : cases) EXPECT_EQ(ByteCountText(c.bytes), c.text) << c.bytes;
}

TEST(LogBoxText, TrimsFirstHalfOnlyAboveTenThousand) {
  struct Case {
    size_t before;
    size_t kept;
  } cases[] = {{10000, 10000}, {10001, 5001}, {20000, 10000}};
  for (const Case& c : cases) {
    std::string box(c.before, 'x');
    AppendToLogBoxText(&box, "L");
    EXPECT_EQ(box.size(), c.kept + 1) << c.before;
    EXPECT_EQ(box.back(), 'L');
  }
}

}  // namespace
}  // namespace varnotel
