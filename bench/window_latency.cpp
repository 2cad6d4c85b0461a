// How long the window thread of the dialog is kept from its events while a
// search runs: a 10 ms timer on that thread records the gaps between its
// ticks from GO until the search has ended.
//
//   window_latency DIR_A DIR_B [FULL] [--timeout-s S]
//
// Prints the number of ticks, the search's duration, the largest gap, the
// 99th percentile and the gaps above 100 ms. Runs offscreen unless a display
// is given (e.g. under xvfb-run). Exits 1 when the search did not end.
#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "compare/unmatched.h"
#include "platform/worker.h"
#include "scan/scan_worker.h"
#include "window/control_ids.h"
#include "dialog/main_dialog.h"

int main(int argc, char** argv) {
  using namespace varnotel;
  std::string a, b;
  bool full = false;
  int timeout_s = 3600;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "FULL") full = true;
    else if (arg == "--timeout-s" && i + 1 < argc) timeout_s = std::atoi(argv[++i]);
    else if (a.empty()) a = arg;
    else b = arg;
  }
  if (a.empty() || b.empty()) {
    std::fputs("usage: window_latency DIR_A DIR_B [FULL] [--timeout-s S]\n", stderr);
    return 2;
  }
  if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr)
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication application(argc, argv);
  SetCompareWorker(CompareWorker);
  MainDialog dialog;
  dialog.resize(1280, 720);
  dialog.show();
  dialog.Initialise("", "", false);
  dialog.Path(IDC_PATH_A)->SetBytes(a);
  dialog.Path(IDC_PATH_B)->SetBytes(b);
  static_cast<QCheckBox*>(dialog.Control(IDC_FULL_CHECKSUMS))->setChecked(full);

  std::vector<qint64> gaps;
  QElapsedTimer since_tick;
  QElapsedTimer search_time;
  QTimer ticker;
  ticker.setTimerType(Qt::PreciseTimer);
  ticker.setInterval(10);
  QObject::connect(&ticker, &QTimer::timeout, [&] {
    gaps.push_back(since_tick.nsecsElapsed() / 1000);
    since_tick.restart();
  });

  QEventLoop loop;
  QTimer done_check;
  done_check.setInterval(50);
  bool ended = false;
  QObject::connect(&done_check, &QTimer::timeout, [&] {
    WorkerHandlePtr compare = CompareThread();
    if (compare && compare->ended && RunningWorkerCount() == 0) {
      ended = true;
      loop.quit();
    } else if (search_time.elapsed() > qint64{timeout_s} * 1000) {
      loop.quit();
    }
  });
  QTimer::singleShot(0, [&] {
    search_time.start();
    since_tick.start();
    ticker.start();
    done_check.start();
    dialog.OnCommand(IDC_GO);
  });
  loop.exec();
  ticker.stop();
  const double seconds = search_time.elapsed() / 1000.0;

  std::vector<qint64> sorted = gaps;
  std::sort(sorted.begin(), sorted.end());
  const double max_ms = sorted.empty() ? 0 : sorted.back() / 1000.0;
  const double p99_ms = sorted.empty() ? 0 : sorted[sorted.size() * 99 / 100] / 1000.0;
  const auto over = std::count_if(sorted.begin(), sorted.end(), [](qint64 us) { return us > 100000; });
  std::printf("search %.1f s, %zu ticks of 10 ms, largest gap %.1f ms, 99th percentile %.1f ms, gaps over 100 ms: %ld\n",
              seconds, gaps.size(), max_ms, p99_ms, static_cast<long>(over));
  dialog.reject();
  StopAndWaitForAllWorkers(2000);
  return ended ? 0 : 1;
}
