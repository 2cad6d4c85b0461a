#include "compare/verify.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <optional>
#include <vector>

#include "catalogue/catalogue.h"
#include "checksum/checksum_pass.h"
#include "compare/json_lines.h"
#include "hash/hash_pool.h"
#include "hash/sha1.h"
#include "log/log.h"
#include "log/unread.h"
#include "platform/file_read.h"
#include "platform/file_state.h"
#include "platform/file_system_kind.h"
#include "platform/platform.h"
#include "platform/system_calls.h"
#include "scan/tree_scan.h"
#include "window/headless_window.h"

namespace varnotel {


namespace {

// Files read and sorted at a time: a million paths never sit in memory at
// once, and a stop is answered within one slice.
constexpr int kVerifySlice = 2000;

// The side a verified tree is scanned as: a backup, whose links that lead
// outside it are not followed.
constexpr Side kVerifySide = Side::kB;

struct Item {
  int64_t key = 0;
  std::string path;
  std::string checksum;  // as kept; "" cleared by the scan, NULL read as ""
  bool never_hashed = false;  // checksum NULL and no state: never computed
  bool has_state = false;
  FileState kept;
  int64_t recorded_size = 0;
  const std::atomic<bool>* stop = nullptr;  // the run's (VerifyTree)
  // Filled by the reading threads.
  int result = 0;
  std::string fresh;
  HashedState now;
};

// The next slice of the tree's rows after last_key, in key order. False
// when the catalogue could not be read.
bool ReadSlice(const TreePattern& pattern, int64_t last_key, std::vector<Item>* items) {
  items->clear();
  Statement rows(
      "SELECT key, dirpath, filename, checksum, hashedsize, hashedmtimens, hashedctimens, hashedinode, size FROM files "
      "WHERE dirpath >= ?1 AND dirpath < ?2 AND key > ?3 ORDER BY key LIMIT " + std::to_string(kVerifySlice));
  if (!rows.ok()) return false;
  rows.BindText(1, pattern.lower);
  rows.BindText(2, pattern.upper);
  rows.BindInt64(3, last_key);
  ConnectionLock lock;
  sqlite3_stmt* stmt = rows.get();
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    Item item;
    item.key = sqlite3_column_int64(stmt, 0);
    item.path = ColumnText(stmt, 1);
    if (!item.path.empty() && item.path.back() != '/') item.path += '/';
    item.path += ColumnText(stmt, 2);
    item.checksum = ColumnText(stmt, 3);
    item.has_state = true;
    for (int column = 4; column <= 7; ++column)
      item.has_state = item.has_state && sqlite3_column_type(stmt, column) != SQLITE_NULL;
    item.never_hashed = sqlite3_column_type(stmt, 3) == SQLITE_NULL && !item.has_state;
    item.kept = {sqlite3_column_int64(stmt, 4), sqlite3_column_int64(stmt, 5), sqlite3_column_int64(stmt, 6),
                 static_cast<uint64_t>(sqlite3_column_int64(stmt, 7))};
    item.recorded_size = sqlite3_column_int64(stmt, 8);
    items->push_back(std::move(item));
  }
  sqlite3_reset(stmt);
  return rc == SQLITE_DONE;
}

// Reads a file of a slice, on a thread of the pool (or the caller's). A
// stop leaves the files not begun unread.
void HashItem(void* job, unsigned /*slot*/) {
  Item& item = *static_cast<Item*>(job);
  if (item.stop->load()) {
    item.result = EINTR;
    return;
  }
  item.result = HashFile(item.path, &item.fresh, &item.now);
}

// Reads the files of a slice on the pool, which goes on from the jobs of
// the slices before (*queued of them); returns once every file is read.
void HashSlice(HashPool& pool, size_t* queued, std::vector<Item>* items) {
  std::vector<HashJob> jobs;
  jobs.reserve(items->size());
  for (Item& item : *items) jobs.push_back(HashJob{&item, static_cast<uint64_t>(std::max<int64_t>(0, item.recorded_size))});
  pool.Add(jobs);
  for (size_t i = 0; i < items->size(); ++i)
    if (!pool.WaitFor(*queued + i)) (*items)[i].result = EINTR;
  *queued += items->size();
  pool.Forget(*queued);
}

// One line of standard output about a file: `<word> n: "path"<tail>`, or
// with --null the path and a NUL byte. Damage is printed in every form,
// a change only in the full one.
void PrintFileLine(const char* word, int index, const std::string& path, const char* tail = "", bool change = false) {
  const ResultForm form = ShownResults.output.load();
  if (change && form != ResultForm::kLines) return;
  std::string line;
  if (form == ResultForm::kNull) {
    line = path;
    line += '\0';
  } else {
    line = std::string(word) + " " + std::to_string(index) + ": \"" + EscapeName(path) + "\"" + tail + "\n";
  }
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// A damaged file on standard output: its line, or with --json its object
// with both checksums; certain is false where the file system cannot tell
// damage from an edit whose time was put back.
void PrintDamage(const char* word, int index, const std::string& path, const char* tail, int64_t size,
                 const std::string& kept, const std::string& read, bool certain) {
  if (ShownResults.output.load() != ResultForm::kJson) return PrintFileLine(word, index, path, tail);
  WriteJsonLine(JsonObject()
                    .Text("type", "damaged")
                    .Path("path", path)
                    .Number("size", size)
                    .Text("kept_sha1", kept)
                    .Text("read_sha1", read)
                    .Bool("certain", certain));
}

std::string SummaryText(const VerifySummary& s) {
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.1f", s.milliseconds / 1000.0);
  return "Verified " + std::to_string(s.files) + " files (" + ByteCountText(s.bytes) + ") in " + seconds +
         " s: " + std::to_string(s.intact) + " intact, " + std::to_string(s.damaged) + " damaged, " +
         (s.unsure > 0 ? std::to_string(s.unsure) + " changed or damaged (this file system cannot tell), " : "") +
         std::to_string(s.changed) + " changed, " + std::to_string(s.added) + " new, " + std::to_string(s.unread) +
         " could not be read" +
         (s.too_recent > 0 ? "; " + std::to_string(s.too_recent) + " files too recent to trust (changed less than "
                                                                       "2 s before they were read; checked again "
                                                                       "next time)"
                           : "") +
         (s.interrupted ? "; interrupted" : "") + (s.incomplete ? "; the tree could not be read whole" : "");
}

// True when the file at path lies on a file system that keeps no change
// time of its own (or cannot be asked).
bool KeepsNoChangeTimeAt(const std::string& path) {
  const UniqueFd file(OpenAnyLength(path, O_PATH | O_CLOEXEC));
  return !file.valid() || KeepsNoChangeTime(file.get());
}

class Verifier {
 public:
  Verifier(VerifySummary* summary, bool compare_inode)
      : summary_(summary),
        compare_inode_(compare_inode),
        store_("UPDATE files SET checksum = ?1, mtimechecksum = ?2, hashedsize = ?3, hashedmtimens = ?4, "
               "hashedctimens = ?5, hashedinode = ?6 WHERE key = ?7") {}

  // Sorts the read files of a slice and keeps the new checksums, in one
  // transaction.
  void Sort(std::vector<Item>* items) {
    // Without a transaction (a busy catalogue) each checksum is kept on
    // its own.
    Transaction transaction;
    for (Item& item : *items) SortOne(&item);
    const Status committed = transaction.Commit();
    if (transaction.ok() && !committed.ok()) {
      NoteCatalogueFailure("Keeping verified checksums", committed.code());
      summary_->incomplete = true;
    }
  }

 private:
  void SortOne(Item* item) {
    if (item->result == EINTR && item->stop->load()) return;  // not read: neither counted nor kept
    if (item->result != 0) {
      ++summary_->unread;
      const std::string reason = ErrorText(item->result);
      NoteUnreadItem(kVerifySide, item->path, reason);
      LogPrintf(LogWindow(), "Could not verify %s: %s\r\n", EscapeName(item->path).c_str(), reason.c_str());
      return;
    }
    ++summary_->files;
    summary_->bytes += static_cast<uint64_t>(item->now.state.size);
    const bool same_state = item->has_state && SameState(item->kept, item->now.state, compare_inode_);
    if (!item->checksum.empty() && same_state) {
      if (item->fresh == item->checksum) {
        ++summary_->intact;
        return;
      }
      // Where the file system keeps no change time of its own, an edit
      // whose time was put back shows the same state: damage cannot be
      // told from a change. Named, and its new checksum kept.
      if (KeepsNoChangeTimeAt(item->path)) {
        PrintDamage("CHANGED OR DAMAGED", summary_->unsure++, item->path, " (this file system cannot tell)",
                    item->now.state.size, item->checksum, item->fresh, false);
        LogPrintf(LogWindow(), "CHANGED OR DAMAGED %s: kept checksum %s, read now %s\r\n",
                  EscapeName(item->path).c_str(), item->checksum.c_str(), item->fresh.c_str());
        Store(*item);
        return;
      }
      // Nobody changed the file, yet its content is not what was hashed:
      // the kept checksum stays, so the next run finds the damage again.
      PrintDamage("DAMAGED", summary_->damaged++, item->path, "", item->now.state.size, item->checksum, item->fresh,
                  true);
      LogPrintf(LogWindow(), "DAMAGED %s: kept checksum %s, read now %s\r\n", EscapeName(item->path).c_str(),
                item->checksum.c_str(), item->fresh.c_str());
      return;
    }
    if (!item->never_hashed) PrintFileLine("CHANGED", summary_->changed, item->path, "", true);
    ++(item->never_hashed ? summary_->added : summary_->changed);
    Store(*item);
  }

  // Keeps the checksum just computed, unless the file changed too recently
  // for it to vouch for the file as it stays.
  void Store(const Item& item) {
    if (!item.now.settled) ++summary_->too_recent;
    if (!item.now.settled || !store_.ok()) return;
    store_.BindText(1, item.fresh);
    store_.BindInt64(2, static_cast<int64_t>(std::time(nullptr)));
    store_.BindInt64(3, item.now.state.size);
    store_.BindInt64(4, item.now.state.mtime_ns);
    store_.BindInt64(5, item.now.state.ctime_ns);
    store_.BindInt64(6, static_cast<int64_t>(item.now.state.inode));
    store_.BindInt64(7, item.key);
    int rc = store_.StepAndReset();
    if (rc != SQLITE_DONE) {
      NoteCatalogueFailure("Keeping the checksum of " + item.path, rc);
      summary_->incomplete = true;
    }
  }

  VerifySummary* summary_;
  const bool compare_inode_;
  Statement store_;
};

}  // namespace

int VerifyExitCode(const VerifySummary& summary) {
  if (summary.interrupted) return kVerifyInterrupted;
  if (summary.damaged > 0 || summary.unsure > 0) return kVerifyDamaged;
  if (summary.unread > 0 || summary.incomplete) return kVerifyIncomplete;
  return kVerifyIntact;
}

namespace {

// A directory that cannot be verified is said so on standard error.
bool VerifyRootRefused(const std::string& directory) {
  std::string refused = RefusedRoot(kVerifySide, directory);
  if (refused.empty()) return false;
  refused.replace(0, std::string("Directory B").size(), "The directory");  // no sides here
  std::fputs(("varnotel: " + refused + "\n").c_str(), stderr);
  return true;
}

// The bytes of every file the catalogue holds under the tree.
uint64_t RecordedBytes(const TreePattern& pattern) {
  Statement total("SELECT total(size) FROM files WHERE dirpath >= ?1 AND dirpath < ?2");
  if (!total.ok()) return 0;
  total.BindText(1, pattern.lower);
  total.BindText(2, pattern.upper);
  uint64_t bytes = 0;
  total.ForEachRow([&bytes](sqlite3_stmt* row) { bytes = static_cast<uint64_t>(sqlite3_column_double(row, 0)); });
  return bytes;
}

// Every recorded file of the tree hashed again and checked, a slice at a
// time, in key order.
void CheckRecordedFiles(Search& search, const std::string& tree, VerifySummary* summary, WindowOps* window,
                        const std::atomic<bool>& stop) {
  const UniqueFd root(OpenAnyLength(tree, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const bool compare_inode = root.valid() && !InodesAreUnstable(root.get());
  const TreePattern pattern = MakeTreePattern(tree);
  HashBytes bytes;
  bytes.total = RecordedBytes(pattern);
  StartHashProgress(window, &bytes);
  Verifier verifier(summary, compare_inode);
  HashPool pool(HashItem);
  size_t queued = 0;
  std::vector<Item> items;
  int64_t last_key = -1;
  // The rows checked must be the files the scan has just recorded: another
  // program that takes rows away (or adds them) meanwhile would leave files
  // unchecked.
  const std::optional<int64_t> recorded = search.TakeRecordedFileCount(tree);
  const std::optional<int64_t> version = CatalogueDataVersion();
  int64_t rows = 0;
  for (;;) {
    if (!ReadSlice(pattern, last_key, &items)) {
      summary->incomplete = true;
      LogPrintf(window, "The catalogue could not be read: %s\r\n", ConnectionErrorMessage().c_str());
      break;
    }
    if (items.empty()) break;
    last_key = items.back().key;
    for (Item& item : items) item.stop = &stop;
    for (const Item& item : items) rows += item.recorded_size > 0 ? 1 : 0;
    HashSlice(pool, &queued, &items);
    verifier.Sort(&items);
    for (const Item& item : items) bytes.done += item.result == 0 ? static_cast<uint64_t>(item.now.state.size) : 0;
    ReportHashBytes(window, &bytes);
    if (stop) {
      summary->interrupted = true;
      break;
    }
  }
  EndHashProgress(&bytes);
  if (summary->interrupted) return;
  if ((recorded && rows != *recorded) || !SameDataVersion(version, CatalogueDataVersion())) {
    summary->rows_changed = true;
    summary->incomplete = true;
    const std::string text = "The catalogue was changed by another program during the verify: " +
                             std::to_string(rows) + " of the " + std::to_string(recorded.value_or(-1)) +
                             " files the scan recorded were checked.";
    LogPrintf(window, "%s\r\n", text.c_str());
    std::fputs(("varnotel: " + text + "\n").c_str(), stderr);
  }
}

}  // namespace

VerifySummary VerifyTree(const std::string& directory, const std::atomic<bool>& stop) {
  VerifySummary summary;
  const uint32_t started = GetTickCount();
  ResetCatalogueFailures();
  ResetUnreadItems();
  if (VerifyRootRefused(directory)) {
    summary.incomplete = true;
    return summary;
  }
  HeadlessWindow window;
  std::shared_ptr<void> lock = LockCatalogueForSearch([&stop] { return stop.load(); }, [&window] {
    LogPrintf(&window, "Waiting for another Varnotel search to finish\r\n");
    std::fputs("varnotel: waiting for another Varnotel search to finish\n", stderr);
  });
  if (!lock) {
    summary.interrupted = true;
    return summary;
  }
  LogPrintf(&window, "Verifying %s\r\n", EscapeName(directory).c_str());
  Search search;
  ScanTree(search, kVerifySide, directory, &window);
  CheckRecordedFiles(search, MakeTreePath(directory), &summary, &window, stop);
  summary.incomplete = summary.incomplete || SearchIncomplete();
  summary.milliseconds = GetTickCount() - started;
  LogPrintf(&window, "%s\r\n", SummaryText(summary).c_str());
  const std::string unread = UnreadSummary();
  if (!unread.empty()) std::fputs(unread.c_str(), stderr);
  // Refused writes are said in the log's words; a script reads this line.
  if (summary.incomplete && !summary.rows_changed && !summary.interrupted) {
    std::fputs("varnotel: the verify met errors (see above); its result is incomplete\n", stderr);
  }
  // The scan named this window as the log's; it goes out of scope here.
  SetLogWindow(nullptr);
  return summary;
}

}  // namespace varnotel
