// Speed of the comparison alone: FindUnmatchedFiles in normal mode on a
// catalogue of a million files a side, with no file read or hashed.
//
// Every row of tree B is a copy of a row of tree A (same size and time,
// no checksum yet), so the quick test settles every file. A few rows of A
// have no copy; they carry a stored checksum and a size that B lacks, so
// their size is listed as unmatched but nothing is left to hash. A few rows
// of B are B's own.
//
//   distinct sizes     sizes spread over a wide range, nearly all different
//   one shared size    the same, but 60,000 rows a side share one size
//
// Targets: each case at most 10 s, and the shared-size case at most 1.5
// times the distinct one (a size shared by many files must not make the
// comparison quadratic). COMPARE_BENCH_ROWS=N runs with N rows a side.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "catalogue/catalogue.h"
#include "compare/unmatched.h"
#include "window/headless_window.h"

namespace {

constexpr int kCaseDistinct = 0;
constexpr int kCaseSharedSize = 1;
constexpr int kUniqueStride = 10'000;  // every this many rows of A, one has no copy
constexpr int64_t kSharedSize = 4096;
constexpr int kSharedRows = 60'000;
constexpr int kDirectories = 1000;
constexpr int64_t kBaseTime = 1'600'000'000;

int Rows() {
  static const int rows = [] {
    const char* text = std::getenv("COMPARE_BENCH_ROWS");
    int n = text != nullptr ? std::atoi(text) : 0;
    return n > 0 ? n : 1'000'000;
  }();
  return rows;
}

uint64_t Mix(uint64_t x) {  // splitmix64 finaliser
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

bool IsUnique(int a_row) { return a_row % kUniqueStride == kUniqueStride / 2; }

int64_t SizeOf(int a_row, int which_case) {
  if (IsUnique(a_row)) return 3'000'000'000 + a_row;  // B has no file of this size
  if (which_case == kCaseSharedSize && a_row < kSharedRows) return kSharedSize;
  return 1'000'000 + static_cast<int64_t>(Mix(a_row) % 1'000'000'000);
}

int64_t TimeOf(int a_row) { return kBaseTime + static_cast<int64_t>(Mix(a_row + 0x5151) % 100'000'000); }

std::string CaseName(int which_case) {
  if (which_case == kCaseDistinct) return "distinct sizes";
  return std::to_string(std::min(Rows(), kSharedRows)) + " rows a side share one size";
}

std::string Dir(char tree, int row) {
  char text[32];
  std::snprintf(text, sizeof text, "/bench/%c/d%03d/", tree, row % kDirectories);
  return text;
}

std::string Name(const char* prefix, int row) {
  char text[32];
  std::snprintf(text, sizeof text, "%s%07d.dat", prefix, row);
  return text;
}

void Check(int rc, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE) {
    std::fprintf(stderr, "compare_bench: %s failed: %s\n", what, sqlite3_errmsg(varnotel::CatalogueConnection()));
    std::exit(1);
  }
}

// Standard output (the FILEFOUND and log lines) goes to /dev/null while
// alive.
class SilencedStdout {
 public:
  SilencedStdout() {
    std::fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    dup2(null_fd, STDOUT_FILENO);
    close(null_fd);
  }
  ~SilencedStdout() {
    std::fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
  }
  SilencedStdout(const SilencedStdout&) = delete;
  SilencedStdout& operator=(const SilencedStdout&) = delete;

 private:
  int saved_ = -1;
};

// A fresh catalogue in a folder of its own for each case.
class BenchCatalogue {
 public:
  ~BenchCatalogue() { Drop(); }

  int filled_case() const { return filled_case_; }
  int unique_rows() const { return unique_rows_; }

  void Fill(int which_case) {
    Drop();
    char folder[] = "/tmp/varnotel-compare-bench.XXXXXX";
    if (mkdtemp(folder) == nullptr) {
      std::perror("compare_bench: mkdtemp");
      std::exit(1);
    }
    folder_ = folder;
    setenv("XDG_DATA_HOME", folder, 1);
    {
      SilencedStdout silenced;  // the catalogue logs its opening
      varnotel::OpenCatalogue();
    }
    if (varnotel::CatalogueConnection() == nullptr) {
      std::fprintf(stderr, "compare_bench: no catalogue\n");
      std::exit(1);
    }
    const auto started = std::chrono::steady_clock::now();
    sqlite3* db = varnotel::CatalogueConnection();
    Check(sqlite3_exec(db, "BEGIN TRANSACTION", nullptr, nullptr, nullptr), "BEGIN");
    {
      varnotel::Statement insert(
          "INSERT INTO files ( dirpathtoplevel, dirpath, filename, filenameorig, filetype, size, mtime, checksum, "
          "mtimechecksum ) VALUES ( ?1, ?2, ?3, ?3, '.dat', ?4, ?5, ?6, ?7 )");
      Check(insert.prepare_result(), "prepare INSERT");
      const int rows = Rows();
      unique_rows_ = 0;
      for (int i = 0; i < rows; ++i) {
        insert.BindText(1, "/bench/A");
        insert.BindText(2, Dir('A', i));
        insert.BindText(3, Name("f", i));
        insert.BindInt64(4, SizeOf(i, which_case));
        insert.BindInt64(5, TimeOf(i));
        if (IsUnique(i)) {
          ++unique_rows_;
          char checksum[41];
          std::snprintf(checksum, sizeof checksum, "%040llx", static_cast<unsigned long long>(Mix(i)));
          insert.BindText(6, checksum);
          insert.BindInt64(7, TimeOf(i) + 1);
        } else {
          insert.BindNull(6);
          insert.BindNull(7);
        }
        Check(insert.StepAndReset(), "INSERT A");
      }
      // B: row j copies row (j * 999983) mod rows of A, a permutation, so
      // the copies lie in another order, directory and name.
      for (int j = 0; j < rows; ++j) {
        const int a_row = static_cast<int>((static_cast<int64_t>(j) * 999'983) % rows);
        insert.BindText(1, "/bench/B");
        insert.BindText(2, Dir('B', j * 7));
        insert.BindText(3, Name("backup-", j));
        if (IsUnique(a_row)) {  // a file of B's own in its place
          insert.BindInt64(4, 2'000'000'000 + j);
          insert.BindInt64(5, TimeOf(j));
        } else {
          insert.BindInt64(4, SizeOf(a_row, which_case));
          insert.BindInt64(5, TimeOf(a_row));
        }
        insert.BindNull(6);
        insert.BindNull(7);
        Check(insert.StepAndReset(), "INSERT B");
      }
    }
    Check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), "COMMIT");
    std::fprintf(stderr, "compare_bench: filled %d rows a side (%s) in %.1f s\n", Rows(), CaseName(which_case).c_str(),
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    filled_case_ = which_case;
  }

 private:
  void Drop() {
    varnotel::ResetCatalogueForTest();
    if (!folder_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(folder_, ignored);
    }
    folder_.clear();
    filled_case_ = -1;
  }

  std::string folder_;
  int filled_case_ = -1;
  int unique_rows_ = 0;
};

BenchCatalogue& Catalogue() {
  static BenchCatalogue catalogue;
  return catalogue;
}

// Seconds of every timed comparison, by case.
std::map<int, std::vector<double>>& Timings() {
  static std::map<int, std::vector<double>> timings;
  return timings;
}

void BM_FindUnmatchedFiles(benchmark::State& state) {
  const int which_case = static_cast<int>(state.range(0));
  BenchCatalogue& catalogue = Catalogue();
  if (catalogue.filled_case() != which_case) catalogue.Fill(which_case);
  for (auto _ : state) {
    varnotel::HeadlessWindow window;
    varnotel::Search search;
    search.request.directory_a = "/bench/A";
    search.request.directory_b = "/bench/B";
    int found = 0;
    const auto started = std::chrono::steady_clock::now();
    {
      SilencedStdout silenced;
      if (!varnotel::FindUnmatchedFiles(search, &window, &found).ok()) found = -1;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    state.SetIterationTime(seconds);
    Timings()[which_case].push_back(seconds);
    if (found != catalogue.unique_rows()) {
      state.SkipWithError(("found " + std::to_string(found) + " files, expected " +
                           std::to_string(catalogue.unique_rows())).c_str());
      break;
    }
  }
  state.SetLabel(CaseName(which_case));
  state.counters["rows_a_side"] = Rows();
}

BENCHMARK(BM_FindUnmatchedFiles)
    ->Arg(kCaseDistinct)
    ->Arg(kCaseSharedSize)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  std::map<int, std::vector<double>>& timings = Timings();
  std::printf("\nFindUnmatchedFiles, normal mode, %d rows a side (median of runs; target <= 10 s each)\n", Rows());
  for (const auto& [which_case, seconds] : timings) {
    const double median = Median(seconds);
    std::printf("  %-34s %8.3f s  (min %.3f, max %.3f)  %s\n",
                CaseName(which_case).c_str(), median,
                *std::min_element(seconds.begin(), seconds.end()), *std::max_element(seconds.begin(), seconds.end()),
                median <= 10.0 ? "met" : "MISSED");
  }
  if (timings.count(kCaseDistinct) && timings.count(kCaseSharedSize)) {
    const double ratio = Median(timings[kCaseSharedSize]) / Median(timings[kCaseDistinct]);
    std::printf("  shared / distinct ratio            %8.2f    (target <= 1.5)  %s\n", ratio,
                ratio <= 1.5 ? "met" : "MISSED");
  }
  return 0;
}
