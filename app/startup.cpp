#include "app/startup.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <strings.h>

#include <QtGlobal>
#include <sqlite3.h>

#include "app/backup_list.h"
#include "catalogue/catalogue.h"
#include "catalogue/row_set.h"
#include "catalogue/tree_scans.h"
#include "compare/json_lines.h"
#include "compare/results.h"
#include "compare/unmatched.h"
#include "compare/verify.h"
#include "log/log.h"
#include "log/unread.h"
#include "platform/platform.h"
#include "platform/worker.h"
#include "scan/exclusions.h"
#include "scan/scan_worker.h"
#include "scan/tree_scan.h"
#include "dialog/main_dialog.h"
#include "platform/mutex.h"

namespace varnotel {


namespace {

const char kUsage[] =
    "Usage: varnotel [OPTION]...                  open the window\n"
    "       varnotel [OPTION]... DIR_A DIR_B [FULL]  list the files of DIR_A that have no copy anywhere in DIR_B\n"
    "       varnotel [OPTION]... DIR_A DIR_B DIR_B2... [FULL]  the same against several backups: a file counts\n"
    "                                              as backed up when any of them holds a copy\n"
    "\n"
    "Options:\n"
    "      --full       compare checksums of every file whose size occurs on the other side (the same as FULL)\n"
    "  -q, --quiet      standard output carries only the result lines; log lines go to the debug log\n"
    "  -0, --null       print each missing file's full path followed by a NUL byte, nothing else (for xargs -0)\n"
    "      --no-window  search without the window even when a display is available\n"
    "      --json       JSON Lines on standard output: each missing file, each item that could not be read,\n"
    "                   a summary last (see man varnotel); nothing else there\n"
    "      --exit-code  exit 1 when a file of A has no copy (3 and 130 keep their meaning)\n"
    "      --copies N   with several backups: list the files of A held by fewer than N of them\n"
    "      --exclude PATTERN       leave out of A what PATTERN names (a glob on the path below the root; ** any\n"
    "                              depth; a final / for folders, which are then not read); may be repeated\n"
    "      --exclude-b PATTERN     leave it out of B: what is excluded there counts as no copy\n"
    "      --exclude-from FILE     the patterns of FILE (one a line; # begins a comment) for A\n"
    "      --exclude-junk          leave out of A the OS and desktop junk (Thumbs.db, .DS_Store, desktop.ini,\n"
    "                              .Trash-*/, lost+found/, .thumbnails/, *.swp, *~, .#*, ...)\n"
    "      --backups    list the backups the catalogue knows: path, disk, last scan, files, mounted or not\n"
    "      --forget PATH  remove the catalogue's rows of the backup at PATH (it is then refused while missing)\n"
    "      --verify DIR read every file of DIR again and report the ones damaged since they were hashed\n"
    "                   (exit 0 intact, 1 damage found, 3 something could not be read, 130 interrupted)\n"
    "      --help       print this help and exit\n"
    "      --version    print the version and exit\n"
    "      --           end of options: the arguments after it are directories\n"
    "\n"
    "Exit status: 0 the search ran to its end and read everything it needed; 1 (with --exit-code) it did and\n"
    "a file of A has no copy; 2 the command line cannot be used; 3 the list is incomplete, or a directory was\n"
    "refused (missing, not a folder, unreadable); 4 a backup was not mounted and was searched from the\n"
    "catalogue's rows of its last scan; 130 the search was stopped.\n"
    "\n"
    "Results are printed as FILEFOUND lines, names escaped (\\\" \\\\ \\n \\r \\t \\xHH). The catalogue and the\n"
    "debug log live in $XDG_DATA_HOME/Varnotel (else ~/.local/share/Varnotel); the settings in\n"
    "$XDG_CONFIG_HOME/Varnotel/Zirizozovi.ini (else ~/.config/Varnotel).\n";

// Exit code of a command line that cannot be used.
constexpr int kExitUsage = 2;

// Exit code of a command-line search whose result is incomplete.
constexpr int kExitIncomplete = 3;
// With --exit-code: a complete search found a file of A without a copy.
constexpr int kExitMissing = 1;
// The search ran to its end, but a backup was not mounted: the answer
// rests in part on the catalogue's rows of its last scan.
constexpr int kExitFromCatalogue = 4;
// As a shell reports a program ended by Ctrl+C.
constexpr int kExitStopped = 130;

// How long shutdown waits for workers to reach a safe point.
constexpr int kShutdownWaitMs = 500;

}  // namespace

namespace {

// One option; false when it is unknown.
bool TakeOption(const std::string& option, CommandLine* line) {
  if (option == "--full") {
    line->full_checksums = true;
  } else if (option == "-q" || option == "--quiet") {
    line->quiet = true;
  } else if (option == "-0" || option == "--null") {
    line->null_output = true;
    line->quiet = true;
  } else if (option == "--no-window") {
    line->no_window = true;
  } else if (option == "--json") {
    line->json = true;
    line->quiet = true;
  } else if (option == "--exit-code") {
    line->exit_code = true;
  } else if (option == "--exclude-junk") {
    for (const std::string& pattern : JunkPatterns()) line->exclusions[0].push_back(pattern);
  } else if (option == "--verify") {
    line->verify = true;
  } else if (option == "--backups") {
    line->list_backups = true;
  } else if (option == "--help" || option == "-h") {
    line->help = true;
  } else if (option == "--version") {
    line->version = true;
  } else {
    return false;
  }
  return true;
}

// The options that take a value.
bool TakesValue(const std::string& option) {
  return option == "--exclude" || option == "--exclude-b" || option == "--exclude-from" || option == "--copies" ||
         option == "--forget";
}

// The value of --copies: a whole number of at least 1, else 0.
int CopiesValue(const std::string& value) {
  if (value.empty() || value.size() > 6 || value.find_first_not_of("0123456789") != std::string::npos) return 0;
  return std::atoi(value.c_str());
}

// One option with its value; false (and line->error says why) when the
// value cannot be used.
bool TakeValueOption(const std::string& option, const std::string& value, CommandLine* line) {
  if (option == "--forget") {
    line->forget = value;
    if (!value.empty()) return true;
    line->error = "varnotel: --forget needs the path of a backup";
    return false;
  }
  if (option == "--copies") {
    line->copies = CopiesValue(value);
    if (line->copies > 0) return true;
    line->error = "varnotel: --copies takes a whole number of at least 1, not '" + value + "'";
    return false;
  }
  if (option == "--exclude-from") {
    std::string error;
    if (ReadPatternFile(value, &line->exclusions[0], &error)) return true;
    line->error = "varnotel: " + error;
    return false;
  }
  line->exclusions[option == "--exclude-b" ? 1 : 0].push_back(value);
  return true;
}

// Why the patterns cannot be used, or empty.
std::string PatternProblem(const ExclusionPatterns& exclusions) {
  for (Side side : kBothSides) {
    ExclusionSet set;
    std::string error;
    for (const std::string& pattern : exclusions[SideIndex(side)])
      if (!set.Add(pattern, &error)) return std::string("varnotel: ") + (side == Side::kB ? "--exclude-b: " : "") + error;
  }
  return std::string();
}

// What the process's callbacks reach, which are given no context of ours:
// the app's one owner of process state. Qt's own message handler, for what
// must still be seen (set once, before a search without a window starts),
// and the stop a signal asks of a verify (written by the signal handler,
// read by the verify's threads).
struct Callbacks {
  QtMessageHandler qt_handler = nullptr;
  std::atomic<bool> verify_stop{false};
};
Callbacks callbacks;

// A search without a window prints nothing on standard error but its own
// problems: what Qt warns of there concerns a window system it does not use
// (under cron, the runtime folder that is not set). Those lines go to the
// debug log; Qt's critical and fatal messages to Qt's own handler. Qt calls
// nothing under the log's lock while no window is shown, so logging here
// cannot wait on itself.
void LogQtMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (type == QtCriticalMsg || type == QtFatalMsg) {
    if (callbacks.qt_handler != nullptr) callbacks.qt_handler(type, context, message);
    return;
  }
  LogPrintf(nullptr, "Qt: %s\n", message.toLocal8Bit().constData());
}

// The display variables that are set, as "DISPLAY=:0, WAYLAND_DISPLAY=wayland-0".
std::string DisplayVariables() {
  std::string text;
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value == nullptr || value[0] == '\0') continue;
    text += (text.empty() ? "" : ", ") + std::string(name) + "=" + value;
  }
  return text;
}

}  // namespace

CommandLine ReadCommandLine(const std::vector<std::string>& arguments) {
  CommandLine line;
  std::vector<std::string> positional;
  bool options_ended = false;
  size_t literal_from = std::string::npos;  // positionals from here on came after a "--" after a directory
  for (size_t i = 1; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (argument == "--" && !positional.empty() && literal_from == std::string::npos) {
      options_ended = true;
      literal_from = positional.size();
    } else if (options_ended || argument.size() < 2 || argument[0] != '-') {
      positional.push_back(argument);
    } else if (argument == "--") {
      options_ended = true;
    } else if (argument[1] == '-' && TakesValue(argument.substr(0, argument.find('=')))) {
      const size_t equals = argument.find('=');
      const std::string option = argument.substr(0, equals);
      if (equals == std::string::npos && i + 1 >= arguments.size()) {
        if (line.error.empty()) line.error = "varnotel: the option '" + option + "' needs a value";
      } else {
        const std::string value = equals != std::string::npos ? argument.substr(equals + 1) : arguments[++i];
        if (line.error.empty()) TakeValueOption(option, value, &line);
      }
    } else if (argument[1] == '-') {
      if (!TakeOption(argument, &line) && line.error.empty()) line.error = "varnotel: unknown option '" + argument + "'";
    } else {
      for (size_t k = 1; k < argument.size(); ++k) {  // -q0: short options together
        const std::string option = std::string("-") + argument[k];
        if (!TakeOption(option, &line) && line.error.empty()) line.error = "varnotel: unknown option '" + option + "'";
      }
    }
  }
  if (line.error.empty()) line.error = PatternProblem(line.exclusions);
  if (line.error.empty() && line.json && line.null_output)
    line.error = "varnotel: --json and --null cannot be used together";
  const bool excludes = !line.exclusions[0].empty() || !line.exclusions[1].empty();
  if (line.error.empty() && line.verify && excludes)
    line.error = "varnotel: --exclude and the other exclusion options are for a search, not for --verify";
  if (!line.error.empty()) {
    line.error += "\nUsage: varnotel [--full] [-q|--quiet] [-0|--null] [--no-window] [--] DIR_A DIR_B [DIR_B2...] [FULL]"
                  "  |  varnotel [-q|-0] --verify DIR  (more: varnotel --help)";
    return line;
  }
  if ((line.list_backups || !line.forget.empty()) && !line.help && !line.version) {
    if (!positional.empty() || line.verify || (line.list_backups && !line.forget.empty()))
      line.error = "varnotel: --backups and --forget PATH stand alone: varnotel --backups, varnotel --forget PATH";
    return line;
  }
  if (line.verify && !line.help && !line.version) {
    if (positional.size() != 1) {
      line.error = "varnotel: --verify takes one directory: varnotel --verify DIR";
    } else if (positional[0].empty()) {
      line.error = "varnotel: the directory to verify is empty";
    } else if (positional[0].size() > kMaxPathText) {
      line.error = "varnotel: the directory argument is too long (" + std::to_string(positional[0].size()) +
                   " bytes; at most " + std::to_string(kMaxPathText) + ")";
    } else {
      line.directory_a = positional[0];
    }
    return line;
  }
  if (positional.size() < 2) {
    if (line.no_window && !line.help && !line.version)
      line.error = "varnotel: --no-window needs two directories: varnotel --no-window DIR_A DIR_B";
    const char* option = line.json ? "--json" : line.exit_code ? "--exit-code" : excludes ? "--exclude" : nullptr;
    if (option != nullptr && line.error.empty() && !line.help && !line.version)
      line.error = std::string("varnotel: ") + option + " needs two directories: varnotel " + option + " ... DIR_A DIR_B";
    return line;
  }
  if (line.help || line.version) return line;
  line.console = true;
  auto is_full = [&](size_t i) { return i < literal_from && strcasecmp(positional[i].c_str(), "FULL") == 0; };
  size_t directories = positional.size();
  if (directories > 2 && is_full(directories - 1)) {
    line.full_checksums = true;
    --directories;
  }
  for (size_t i = 0; i < directories && line.error.empty(); ++i) {
    // An empty text would be taken for no directory at all (the window's
    // last folders, or the current one).
    if (positional[i].empty()) {
      line.error = std::string("varnotel: Directory ") + (i == 0 ? "A" : "B") + " is empty";
    } else if (positional[i].size() > kMaxPathText) {
      line.error = "varnotel: the directory argument " + std::to_string(i + 1) + " is too long (" +
                   std::to_string(positional[i].size()) + " bytes; at most " + std::to_string(kMaxPathText) + ")";
    } else if (i >= 2 && is_full(i)) {
      line.error = "varnotel: unexpected argument '" + positional[i + 1] +
                   "' after FULL (FULL comes after the directories; a folder named FULL is written ./FULL)";
    }
  }
  line.directory_a = positional[0];
  line.directory_b = positional[1];
  line.more_backups.assign(positional.begin() + 2, positional.begin() + static_cast<std::ptrdiff_t>(directories));
  const size_t backups = directories - 1;
  if (line.error.empty() && static_cast<size_t>(line.copies) > backups)
    line.error = "varnotel: --copies " + std::to_string(line.copies) + " asks for more copies than the " +
                 std::to_string(backups) + (backups == 1 ? " backup" : " backups") + " named";
  return line;
}

void SetUpConsole() { SetUpConsoleStreams(); }

namespace {

void StopVerifying(int) { callbacks.verify_stop = true; }

// Every item that could not be read, as --json gives it.
void WriteUnreadItems() {
  for (const UnreadItem& item : EveryUnreadItem())
    WriteJsonLine(JsonObject()
                      .Text("type", "unreadable")
                      .Text("side", std::string(1, SideLetter(item.side)))
                      .Path("path", item.path)
                      .Text("reason", item.reason));
}

// A side of the --json summary.
JsonObject SideSummary(const SearchOutcome::SideOutcome& side, const std::string& tree) {
  return JsonObject()
      .Path("path", side.tree.empty() ? tree : side.tree)
      .Number("files", side.files)
      .Number("bytes", static_cast<int64_t>(side.bytes))
      .Object("excluded", JsonObject()
                              .Number("files", side.excluded.files)
                              .Number("bytes", static_cast<int64_t>(side.excluded.bytes))
                              .Number("folders", side.excluded.folders)
                              .Number("patterns", static_cast<int64_t>(side.patterns)));
}

// With several backups, each one's path and how many files of A it holds,
// as the --json summary gives them; empty for one backup.
std::vector<JsonObject> BackupsSummary() {
  std::vector<JsonObject> backups;
  BackupHoldings holdings;
  {
    MutexLock lock(&ShownResults.mutex);
    holdings = ShownResults.holdings;
  }
  if (!holdings.Marked()) return backups;
  for (size_t i = 0; i < holdings.backups.size(); ++i) {
    JsonObject backup;
    backup.Path("path", holdings.backups[i]);
    if (i < holdings.held.size()) backup.Number("holds", holdings.held[i]).Number("of", holdings.files_of_a);
    backup.Bool("mounted", !holdings.NotMounted(i));
    if (holdings.NotMounted(i))
      backup.Text("scanned", ScanTimeText(holdings.not_mounted_since[i]))
          .Number("cannot_settle", static_cast<int64_t>(holdings.unsettled[i].size()));
    backups.push_back(std::move(backup));
  }
  return backups;
}

// The end of a command-line search's --json output: the items that could
// not be read, then the summary. complete says whether the list is the
// whole answer (exit 0, or 1 with --exit-code).
void WriteSearchSummary(int exit_code, const std::string& tree_a, const std::string& tree_b) {
  WriteUnreadItems();
  SearchOutcome outcome;
  {
    MutexLock lock(&ShownResults.mutex);
    outcome = ShownResults.last_outcome;
  }
  const int unread = UnreadItemsOf(Side::kA).count + UnreadItemsOf(Side::kB).count;
  JsonObject summary;
  summary.Text("type", "summary")
                    .Object("a", SideSummary(outcome.sides[0], tree_a))
                    .Object("b", SideSummary(outcome.sides[1], tree_b))
                    .Number("missing", outcome.missing)
                    .Number("unreadable", unread)
                    .Number("hashed", outcome.hashed)
                    .Seconds("seconds", outcome.milliseconds)
                    .Bool("complete", exit_code == 0 || exit_code == kExitMissing || exit_code == kExitFromCatalogue)
                    .Bool("stopped", exit_code == kExitStopped);
  const std::vector<JsonObject> backups = BackupsSummary();
  if (!backups.empty()) summary.Array("backups", backups);
  WriteJsonLine(summary);
}

// The --json summary of --verify.
JsonObject VerifyJsonSummary(const std::string& tree, const VerifySummary& s) {
  return JsonObject()
      .Text("type", "summary")
      .Path("path", tree)
      .Number("files", s.files)
      .Number("bytes", static_cast<int64_t>(s.bytes))
      .Number("intact", s.intact)
      .Number("damaged", s.damaged)
      .Number("changed_or_damaged", s.unsure)
      .Number("changed", s.changed)
      .Number("new", s.added)
      .Number("unreadable", s.unread)
      .Number("too_recent", s.too_recent)
      .Seconds("seconds", s.milliseconds)
      .Bool("complete", !s.interrupted && !s.incomplete)
      .Bool("stopped", s.interrupted);
}

// The exit code of a command-line search, its reason said on standard
// error; with missing_is_an_error, 1 for a complete list that is not empty.
int SearchExitCode(bool missing_is_an_error, int64_t missing, bool from_catalogue) {
  // A search that met errors it could not get round must not read as a
  // clean result to a script.
  if (SingleSearch() && SearchRefused()) return kExitIncomplete;  // the reason is on standard error
  // The window closed before the comparison ended: an empty output must not
  // read as "nothing missing".
  if (SingleSearch() && !SingleSearchEnded()) {
    std::fputs("varnotel: The search was stopped before it ended; there is no list.\n", stderr);
    return kExitStopped;
  }
  if (SingleSearch() && SearchIncomplete()) {
    std::fputs("varnotel: the search met errors (see above); its result is incomplete\n", stderr);
    return kExitIncomplete;
  }
  if (SingleSearch() && from_catalogue) {
    std::fputs("varnotel: a backup is not mounted; the answer rests in part on the catalogue alone\n", stderr);
    return kExitFromCatalogue;
  }
  if (SingleSearch() && missing_is_an_error && missing > 0) return kExitMissing;
  return 0;
}

}  // namespace

int RunVerify(const std::string& directory, bool json) {
  SetUpConsole();
  MarkSingleSearch();
  struct sigaction stop {};
  stop.sa_handler = StopVerifying;
  sigemptyset(&stop.sa_mask);
  sigaction(SIGINT, &stop, nullptr);
  sigaction(SIGTERM, &stop, nullptr);
  const VerifySummary summary = VerifyTree(directory, callbacks.verify_stop);
  ShutDown();
  LogPrintf(nullptr, "OUT WinMain() Varnotel finished Okay !\n");
  if (json) {
    WriteUnreadItems();
    WriteJsonLine(VerifyJsonSummary(ResolvePath(directory), summary));
  }
  return VerifyExitCode(summary);
}

void ShutDown() {
  {
    MutexLock lock(&ShownResults.mutex);
    ShownResults.rows.reset();
  }
  if (!StopAndWaitForAllWorkers(kShutdownWaitMs)) return;
  CloseCatalogue();
  sqlite3_shutdown();
}

int WinMain(int argc, char** argv) {
  std::vector<std::string> arguments(argv, argv + argc);
  CommandLine line = ReadCommandLine(arguments);
  if (!line.error.empty()) {
    std::fputs((line.error + "\n").c_str(), stderr);
    return kExitUsage;
  }
  if (line.version) {
    std::fputs("Varnotel " VARNOTEL_VERSION "\n", stdout);
    return 0;
  }
  if (line.help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  // The listing of the backups and the word of --forget are all that
  // standard output carries.
  if (line.quiet || line.list_backups || !line.forget.empty()) SetLogToConsole(false);
  if (line.json) {
    ShownResults.output = ResultForm::kJson;
    KeepEveryUnreadItem();
  } else if (line.null_output) {
    ShownResults.output = ResultForm::kNull;
  } else if (line.quiet) {
    ShownResults.output = ResultForm::kQuiet;
  }
  LogPrintf(nullptr, "INN WinMain() Varnotel started !\n");
  if (line.verify) return RunVerify(line.directory_a, line.json);
  if (line.list_backups) return RunListBackups(line.json);
  if (!line.forget.empty()) return RunForget(line.forget);
  // The command line's two directories, resolved; empty when it named none.
  std::string tree_a;
  std::string tree_b;
  if (line.console) {
    SetUpConsole();
    // Resolved here, so the settings keep folders that the window, started
    // later from anywhere, finds again.
    tree_a = ResolvePath(line.directory_a);
    tree_b = ResolvePath(line.directory_b);
    for (const std::string* path : {&tree_a, &tree_b}) {
      if (path->size() <= kMaxPathText) continue;
      std::fprintf(stderr, "varnotel: the directory %s made absolute is too long (%zu bytes; at most %zu)\n",
                   path == &tree_a ? "A" : "B", path->size(), kMaxPathText);
      return kExitUsage;
    }
    std::vector<std::string> more_backups;
    for (const std::string& backup : line.more_backups) more_backups.push_back(ResolvePath(backup));
    const std::string problem = BackupsProblem(tree_a, tree_b, more_backups);
    if (!problem.empty()) {
      std::fprintf(stderr, "varnotel: %s\n", problem.c_str());
      return kExitUsage;
    }
    SetMoreBackups(std::move(more_backups), line.copies);
    if (line.no_window || !HaveDisplay()) callbacks.qt_handler = qInstallMessageHandler(LogQtMessage);
  }
  SetCompareWorker(CompareWorker);
  if (tree_a.empty() && !HaveDisplay()) {
    std::fputs("varnotel: no display available; start it on a desktop, or give two directories: "
               "varnotel DIR_A DIR_B [FULL]\n",
               stderr);
    return kExitUsage;
  }
  if (RunDialog(argc, argv, tree_a, tree_b, line.console && line.full_checksums, !line.no_window, line.exclusions) ==
      kWindowSystemFailed) {
    const std::string display = DisplayVariables();
    std::fprintf(stderr,
                 "varnotel: no display could be opened (%s); start it on a desktop, or give two directories: "
                 "varnotel DIR_A DIR_B [FULL]\n",
                 display.c_str());
    LogPrintf(nullptr, "ERR WinMain() no display could be opened (%s)\n", display.c_str());
    return kExitUsage;
  }
  int64_t missing = 0;
  bool from_catalogue = false;
  {
    MutexLock lock(&ShownResults.mutex);
    if (ShownResults.rows) missing = static_cast<int64_t>(ShownResults.rows->RowCount());
    from_catalogue = ShownResults.rows && ShownResults.holdings.AnyNotMounted();
  }
  ShutDown();
  LogPrintf(nullptr, "OUT WinMain() Varnotel finished Okay !\n");
  const int code = SearchExitCode(line.exit_code, missing, from_catalogue);
  if (SingleSearch() && line.json) WriteSearchSummary(code, tree_a, tree_b);
  return code;
}

}  // namespace varnotel
