// Worker threads of a search, and the stop requests that end them.
//
// Every worker belongs to the search generation that was current when it was
// started. Starting a new generation asks every worker of an older one to
// end: such a worker sees StopRequested() at its next safe point, unwinds
// and ends. Nothing is ever killed.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

namespace varnotel {

// How a worker ended.
enum class WorkerEnd {
  kDone,     // its work is done
  kNoOrder,  // it was given no work order
  kStopped,  // a newer search asked it to end
  kRefused,  // the system refused its thread
};

struct WorkerHandle {
  uint64_t generation = 0;
  std::atomic<bool> ended{false};
  std::atomic<WorkerEnd> end{WorkerEnd::kDone};
};
using WorkerHandlePtr = std::shared_ptr<WorkerHandle>;

// The box's text for a refused worker thread.
inline constexpr char kThreadRefusedText[] =
    "The system refused a new thread (a process or memory limit); the work it was to do was not done.";

// Starts body on its own thread in the current generation. The handle stays
// valid as long as the caller keeps it, also after the thread has ended.
// A thread the system refuses (a process or memory limit) leaves a handle
// that has ended refused; the caller says so.
WorkerHandlePtr StartWorker(std::function<WorkerEnd()> body);

// Begins a new search generation; every running worker of an earlier one
// is asked to end. Returns the new generation. Window thread.
uint64_t BeginNewSearchGeneration();

// True on a worker thread whose generation is no longer current. Always
// false on threads that StartWorker did not start.
bool StopRequested();

// On a worker: waits until every worker of an earlier generation has ended.
// Returns false (without waiting further) when this worker is itself asked
// to end meanwhile.
bool WaitForEarlierWorkers();

// The generation of the calling worker; 0 on threads that StartWorker did
// not start.
uint64_t CurrentWorkerGeneration();

// On a worker: starts body on a thread of its own that belongs to the
// calling worker's generation, so StopRequested() there answers as it does
// for the caller. The helper is part of the worker, not a worker of its
// own: the caller joins it before it ends. Throws std::system_error when
// no thread can be had.
std::thread StartWorkerHelper(std::function<void()> body);

// Asks every worker to end and waits up to timeout_ms for all of them.
// Returns true when none is left running.
bool StopAndWaitForAllWorkers(int timeout_ms);

// Number of workers that have not yet ended.
int RunningWorkerCount();

// Tests: the nth StartWorker call from now on is refused as a process
// limit would refuse it (0: none).
void RefuseWorkerThreadForTest(int nth);

}  // namespace varnotel
