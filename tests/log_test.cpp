#include "log/log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <sys/stat.h>
#include <sys/wait.h>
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
  SetLogClosing();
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

// Numbered lines of 100 bytes each, "4242:" included.
std::string NumberedMessage(int number) {
  char text[16];
  std::snprintf(text, sizeof text, "%06d", number);
  return text + std::string(100 - 5 - 6 - 1, '.') + "\n";
}

// The numbers of a log file's lines, in order; -1 for a line that is not
// one whole numbered line.
std::vector<int> LineNumbers(const std::string& text) {
  std::vector<int> numbers;
  for (size_t pos = 0; pos < text.size();) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size() - 1;
    const std::string line = text.substr(pos, end + 1 - pos);
    numbers.push_back(line.size() == 100 && line.rfind("4242:", 0) == 0 ? std::stoi(line.substr(5, 6)) : -1);
    pos = end + 1;
  }
  return numbers;
}

uint64_t FileSize(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// Past the limit the file becomes the old log, replacing the one before,
// and a new one is begun: the two hold the newest lines without a gap,
// neither much past the limit.
TEST_F(LogTest, FullLogIsRenamedAndANewOneBegun) {
  constexpr uint64_t kLimit = 6400;  // looked at every 100 bytes
  SetLogLimitForTest(kLimit);
  const mode_t saved_umask = umask(0);  // the log names the user's files: never readable by others
  const std::string path = data_folder_ + "/Varnotel-DEBUG.log";
  testing::internal::CaptureStdout();
  constexpr int kLines = 300;  // about four and a half files
  for (int i = 0; i < kLines; ++i) LogPrintf(nullptr, "%s", NumberedMessage(i).c_str());
  testing::internal::GetCapturedStdout();
  std::vector<int> old_lines = LineNumbers(test::ReadWholeFile(path + ".1"));
  std::vector<int> new_lines = LineNumbers(test::ReadWholeFile(path));
  ASSERT_FALSE(old_lines.empty());
  ASSERT_FALSE(new_lines.empty());
  EXPECT_GT(old_lines.front(), 0);  // the first file was replaced
  std::vector<int> both = old_lines;
  both.insert(both.end(), new_lines.begin(), new_lines.end());
  for (size_t i = 0; i < both.size(); ++i) EXPECT_EQ(both[i], both.front() + static_cast<int>(i));
  EXPECT_EQ(both.back(), kLines - 1);
  EXPECT_GE(FileSize(path + ".1"), kLimit);
  EXPECT_LE(FileSize(path + ".1"), kLimit + 200);
  EXPECT_LE(FileSize(path), kLimit + 200);
  umask(saved_umask);
  for (const std::string& file : {path, path + ".1"}) {
    struct stat st {};
    EXPECT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << file;
  }
  // A log left past the limit is renamed before the next line is added.
  ResetLogForTest();
  SetLogLimitForTest(FileSize(path));
  LogPrintf(nullptr, "%s", NumberedMessage(kLines).c_str());
  EXPECT_EQ(LineNumbers(test::ReadWholeFile(path + ".1")), new_lines);
  EXPECT_EQ(LineNumbers(test::ReadWholeFile(path)), std::vector<int>{kLines});
}

// Another process renamed the file: this one keeps writing where it was
// until it looks again, then goes on in the file of the name.
TEST_F(LogTest, FileRenamedByAnotherProcessIsLeftForTheNewOne) {
  SetLogLimitForTest(16000);  // looked at every 250 bytes: after the third line
  const std::string path = data_folder_ + "/Varnotel-DEBUG.log";
  testing::internal::CaptureStdout();
  LogPrintf(nullptr, "%s", NumberedMessage(0).c_str());
  ASSERT_EQ(std::rename(path.c_str(), (path + ".1").c_str()), 0);
  for (int i = 1; i < 5; ++i) LogPrintf(nullptr, "%s", NumberedMessage(i).c_str());
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(LineNumbers(test::ReadWholeFile(path + ".1")), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(LineNumbers(test::ReadWholeFile(path)), (std::vector<int>{3, 4}));
}

// Processes appending to one log at once: every line stays whole, and a
// rename never puts a short new file over the full one another process
// has just renamed.
TEST_F(LogTest, ProcessesSharingTheLogRenameItOnce) {
  constexpr uint64_t kLimit = 6400;
  constexpr int kProcesses = 3;
  constexpr int kLinesEach = 2000;
  SetLogLimitForTest(kLimit);
  const std::string path = data_folder_ + "/Varnotel-DEBUG.log";
  SetLogToConsole(false);
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0; i < kLinesEach; ++i) {
        LogPrintf(nullptr, "%s", NumberedMessage(p * kLinesEach + i).c_str());
        // One look: an old log that is there must be a full one.
        struct stat old {};
        if (stat((path + ".1").c_str(), &old) == 0 && static_cast<uint64_t>(old.st_size) < kLimit) _exit(3);
      }
      _exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a short old log was seen";
  }
  SetLogToConsole(true);
  for (const std::string& file : {path, path + ".1"}) {
    for (int number : LineNumbers(test::ReadWholeFile(file))) EXPECT_GE(number, 0) << file;
  }
  EXPECT_GE(FileSize(path + ".1"), kLimit);
  EXPECT_LE(FileSize(path), kLimit + kProcesses * 200);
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
