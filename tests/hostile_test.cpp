// Hostile trees: each case a tiny fixture, each searched in normal and in
// full mode, each judged against an oracle that walks the trees itself and
// compares contents byte for byte.
//
// The promise checked: every regular file of A above size 0 that has no
// file of equal content in B is reported (in normal mode, unless some file
// of B has its size and time), nothing with an equal copy is reported in
// full mode, and the run ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <map>
#include <set>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/platform.h"
#include "tests/run_program.h"
#include "tests/test_support.h"

namespace varnotel {
namespace {


struct Fact {
  std::string path;
  int64_t size;
  int64_t mtime;
};

// Every regular file below root as the program should see it: links
// followed, a directory already on the path not entered again, Thumbs.db,
// FIFOs, sockets and devices left out.
// True for a link whose target lies outside inside. Kept out of Walk, whose
// frame must stay small: it recurses once per level of a 3,000-level tree.
__attribute__((noinline)) bool LinkLeadsOutside(int dir_fd, const std::string& name, const std::string& path,
                                                const std::string& inside) {
  struct stat st {};
  if (fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) return false;
  char* target = realpath(path.c_str(), nullptr);
  const bool outside =
      target == nullptr || (std::string(target) != inside && std::string(target).rfind(inside + "/", 0) != 0);
  free(target);
  return outside;
}

// With inside (the resolved root of Directory B), a link whose target lies
// outside it is left out: what it reaches is not B's data.
void Walk(int dir_fd, const std::string& path, std::vector<std::pair<dev_t, ino_t>>* on_path, std::vector<Fact>* out,
          const std::string& inside) {
  struct stat self {};
  if (fstat(dir_fd, &self) != 0) return;
  for (const auto& seen : *on_path)
    if (seen.first == self.st_dev && seen.second == self.st_ino) return;
  on_path->emplace_back(self.st_dev, self.st_ino);
  int copy = dup(dir_fd);
  DIR* dir = fdopendir(copy);
  std::vector<std::string> names;
  while (dirent* e = readdir(dir)) names.push_back(e->d_name);
  closedir(dir);
  for (const std::string& name : names) {
    if (name == "." || name == "..") continue;
    struct stat st {};
    std::string child = path + "/" + name;
    if (!inside.empty() && LinkLeadsOutside(dir_fd, name, child, inside)) continue;
    if (fstatat(dir_fd, name.c_str(), &st, 0) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      int fd = openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY);
      if (fd < 0) continue;
      Walk(fd, child, on_path, out, inside);
      close(fd);
    } else if (S_ISREG(st.st_mode) && name != "Thumbs.db") {
      out->push_back({child, st.st_size, st.st_mtim.tv_sec});
    }
  }
  on_path->pop_back();
}

std::vector<Fact> FilesBelow(const std::string& root, bool contained = false) {
  std::vector<Fact> facts;
  std::vector<std::pair<dev_t, ino_t>> on_path;
  int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY);
  std::string inside;
  if (contained) {
    char* resolved = realpath(root.c_str(), nullptr);
    inside = resolved != nullptr ? resolved : root;
    free(resolved);
  }
  if (fd >= 0) {
    Walk(fd, root, &on_path, &facts, inside);
    close(fd);
  }
  return facts;
}

bool SameContent(const std::string& a, const std::string& b) {
  int x = OpenAnyLength(a, O_RDONLY), y = OpenAnyLength(b, O_RDONLY);
  bool same = x >= 0 && y >= 0;
  std::vector<char> p(1 << 20), q(1 << 20);
  while (same) {
    ssize_t m = read(x, p.data(), p.size()), n = read(y, q.data(), q.size());
    if (m != n || m < 0) {
      same = false;
    } else if (m == 0) {
      break;
    } else {
      same = std::memcmp(p.data(), q.data(), static_cast<size_t>(m)) == 0;
    }
  }
  if (x >= 0) close(x);
  if (y >= 0) close(y);
  return same;
}

struct Expectation {
  std::set<std::string> full;     // no equal content in B
  std::set<std::string> at_least; // also no file of B with its size and time
};

Expectation Oracle(const std::string& a_root, const std::string& b_root) {
  std::vector<Fact> b = FilesBelow(b_root, true);
  Expectation expected;
  for (const Fact& a : FilesBelow(a_root)) {
    if (a.size == 0) continue;
    bool copy = false, same_size_time = false;
    for (const Fact& candidate : b) {
      if (candidate.size != a.size) continue;
      same_size_time = same_size_time || candidate.mtime == a.mtime;
      copy = copy || SameContent(a.path, candidate.path);
    }
    if (copy) continue;
    expected.full.insert(a.path);
    if (!same_size_time) expected.at_least.insert(a.path);
  }
  return expected;
}

using Builder = std::function<void(const test::TempDir&)>;

struct HostileCase {
  const char* name;
  Builder build;
  bool as_nobody = false;  // unreadable parts need a user that root's rights do not cover
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

void Touch(const std::string& path, int64_t mtime) {
  struct timespec times[2] = {{static_cast<time_t>(mtime), 0}, {static_cast<time_t>(mtime), 0}};
  utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

const HostileCase kHostileCases[] = {
    {"SpecialCharacters", [](const test::TempDir& d) {
       const char* names[] = {"it's", "100%", "a_b", "back\\slash", "quote\"d", "semi;colon", "br[ack", "star*",
                              "what?", "two  spaces ", "new\nline", "caf\xe9\xff"};
       int i = 0;
       for (const char* n : names) {
         d.WriteFile(std::string("A/") + n, "payload " + std::to_string(i), 1000 + i);
         if (i % 2 == 0) d.WriteFile("B/copy" + std::to_string(i), "payload " + std::to_string(i), 5000);
         ++i;
       }
       d.WriteFile(std::string("A/dir'%_\\\"/inner"), "inner", 77);
     }},
    {"LongNamesAndLongPaths", [](const test::TempDir& d) {
       const std::string long_name(255, 'n');
       d.WriteFile("A/" + long_name, "long name", 10);
       d.MakeDirs("A");
       test::MakeDeepChain(d / "A", 18, std::string(250, 'd'), "far.txt", "far away");
       test::MakeDeepChain(d / "B", 18, std::string(250, 'e'), "far-copy.txt", "far away");
       test::MakeDeepChain(d / "B", 17, std::string(250, 'f'), "other.txt", "not a copy");
     }},
    {"CaseTwinsAndThumbs", [](const test::TempDir& d) {
       d.WriteFile("A/Report.txt", "upper", 10);
       d.WriteFile("A/report.txt", "lower", 10);
       d.WriteFile("B/report.txt", "lower", 99);
       d.WriteFile("A/Thumbs.db", "thumbs", 10);
       d.WriteFile("A/thumbs.db", "lower thumbs", 10);
       d.WriteFile("A/empty", "", 10);
       d.WriteFile("B/empty", "", 10);
     }},
    {"TimesAtAndBeyondTheEdges", [](const test::TempDir& d) {
       d.WriteFile("A/epoch", "epoch", 0);
       d.WriteFile("A/before", "before1970", -1000000);
       d.WriteFile("A/future", "far future", 32503680000LL);  // year 3000
       d.WriteFile("B/epoch-copy", "epoch", 0);
       d.WriteFile("B/same-size-time", "BEFORE1970", -1000000);
     }},
    {"HugeSparseFilesDifferingInTheLastByte", [](const test::TempDir& d) {
       for (const char* side : {"A/big", "B/big"}) {
         d.MakeDirs(std::string(side).substr(0, 1));
         int fd = open((d / side).c_str(), O_WRONLY | O_CREAT, 0644);
         const char last = side[0] == 'A' ? 'a' : 'b';
         ASSERT_EQ(pwrite(fd, &last, 1, (int64_t{1} << 32) + 10), 1);
         close(fd);
       }
       Touch(d / "A/big", 1000);
       Touch(d / "B/big", 2000);
     }},
    {"HardLinks", [](const test::TempDir& d) {
       d.WriteFile("A/original", "shared inode", 10);
       ASSERT_EQ(link((d / "A/original").c_str(), (d / "A/second-name").c_str()), 0);
       d.MakeDirs("B");
       ASSERT_EQ(link((d / "A/original").c_str(), (d / "B/linked-copy").c_str()), 0);
       d.WriteFile("A/alone", "alone", 10);
       ASSERT_EQ(link((d / "A/alone").c_str(), (d / "A/alone-too").c_str()), 0);
     }},
    {"SymbolicLinks", [](const test::TempDir& d) {
       d.WriteFile("A/real/file", "real file", 10);
       d.WriteFile("elsewhere/outside", "outside", 20);
       ASSERT_EQ(symlink("real/file", (d / "A/link-to-file").c_str()), 0);
       ASSERT_EQ(symlink((d / "elsewhere").c_str(), (d / "A/link-to-dir").c_str()), 0);
       ASSERT_EQ(symlink("nowhere", (d / "A/dangling").c_str()), 0);
       ASSERT_EQ(symlink("..", (d / "A/real/cycle").c_str()), 0);
       ASSERT_EQ(symlink("/dev/zero", (d / "A/zero").c_str()), 0);
       d.WriteFile("B/x", "real file", 30);
       ASSERT_EQ(symlink((d / "A").c_str(), (d / "B/into-a").c_str()), 0);
     }},
    {"FifosAndSockets", [](const test::TempDir& d) {
       d.WriteFile("A/plain", "plain", 10);
       ASSERT_EQ(mkfifo((d / "A/fifo").c_str(), 0644), 0);
       d.MakeDirs("B");
       ASSERT_EQ(mkfifo((d / "B/fifo").c_str(), 0644), 0);
       int sock = socket(AF_UNIX, SOCK_STREAM, 0);
       sockaddr_un address{};
       address.sun_family = AF_UNIX;
       std::string path = d / "A/sock";
       if (path.size() < sizeof address.sun_path) {
         std::memcpy(address.sun_path, path.c_str(), path.size());
         bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address);
       }
       close(sock);
     }},
    {"ThreeThousandLevels", [](const test::TempDir& d) {
       test::MakeDeepChain(d / "A", 3000, "d", "bottom", "at the bottom");
       test::MakeDeepChain(d / "B", 3000, "e", "bottom-copy", "at the bottom");
       test::MakeDeepChain(d / "A/other", 2500, "d", "alone", "nobody has me");
     }},
    {"UnreadableDirectoryAndFile", [](const test::TempDir& d) {
       d.WriteFile("A/closed/hidden", "hidden", 10);
       d.WriteFile("A/locked", "locked file", 10);
       d.WriteFile("A/open", "open file", 10);
       d.WriteFile("B/locked-copy", "locked file", 10);
       d.WriteFile("B/open-other", "OPEN FILE", 10);
       chmod((d / "A/closed").c_str(), 0);
       chmod((d / "A/locked").c_str(), 0);
     }, true},
};

class Hostile : public ::testing::TestWithParam<HostileCase> {};

TEST_P(Hostile, EveryFileWithoutCopyIsReportedAndTheRunEnds) {
  const HostileCase& c = GetParam();
  test::TempDir dir;
  chmod(dir.path().c_str(), 0755);
  ASSERT_NO_FATAL_FAILURE(c.build(dir));
  const std::string a = dir / "A", b = dir / "B";
  Expectation expected = Oracle(a, b);
  if (c.as_nobody) {
    // A folder the program cannot list hides its files (the run says so);
    // a file it cannot read is never proven copied, so full mode reports it.
    expected.full.erase(dir / "A/closed/hidden");
    expected.at_least.erase(dir / "A/closed/hidden");
    expected.full.insert(dir / "A/locked");
  }
  for (bool full : {false, true}) {
    test::TempDir data, work;
    chmod(data.path().c_str(), 0777);
    chmod(work.path().c_str(), 0777);
    std::vector<std::string> arguments = {a, b};
    if (full) arguments.push_back("FULL");
    test::RunOptions options;
    options.timeout_seconds = 480;  // 8 GiB of sparse files are hashed, slowly under the thread sanitizer
    options.run_as_uid = c.as_nobody ? test::RestrictedUser() : -1;
    test::ProgramRun run = test::RunVarnotel(arguments, data.path(), work.path(), options);
    ASSERT_FALSE(run.timed_out) << run.err;
    // A folder that could not be read makes the result incomplete, and the
    // exit code says so.
    ASSERT_EQ(run.exit_code, c.as_nobody ? 3 : 0) << run.err;
    std::vector<std::string> found = run.Found();
    std::set<std::string> reported(found.begin(), found.end());
    EXPECT_EQ(reported.size(), found.size()) << "a file reported twice";
    if (full) {
      EXPECT_EQ(reported, expected.full) << run.out;
    } else {
      for (const std::string& must : expected.at_least) {
        EXPECT_TRUE(reported.count(must)) << "not reported: " << must;
      }
      for (const std::string& got : reported) {
        EXPECT_TRUE(expected.full.count(got)) << "has a copy: " << got;
      }
    }
    if (c.as_nobody) {
      EXPECT_NE(run.err.find(dir / "A/closed"), std::string::npos) << run.err;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Table, Hostile, ::testing::ValuesIn(kHostileCases),
                         [](const ::testing::TestParamInfo<HostileCase>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace varnotel
