// A mutex that clang's thread-safety analysis knows, its scoped lock and
// its condition variable. Data a mutex guards is declared GUARDED_BY it,
// and functions that expect it held say REQUIRES; a clang build with
// -Wthread-safety -Werror (scripts/thread_safety.sh) refuses an access
// without the lock. Other compilers see plain std::mutex code.
//
// Lock order, outermost first, where a thread holds more than one:
//   the catalogue's open lock (catalogue.cpp open_mutex)
//   -> a search's phase mutex (Search, scan/search.h)
//   -> the catalogue connection's mutex (ConnectionLock; SQLite's own)
//   -> the folder, failure, unread, log, look-ahead and catalogue check mutexes
//      (leaves: nothing is locked while one of them is held).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define VARNOTEL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VARNOTEL_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) VARNOTEL_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY VARNOTEL_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) VARNOTEL_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) VARNOTEL_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) VARNOTEL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) VARNOTEL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) VARNOTEL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) VARNOTEL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) VARNOTEL_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) VARNOTEL_THREAD_ANNOTATION(assert_capability(x))
#define NO_THREAD_SAFETY_ANALYSIS VARNOTEL_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace varnotel {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mutex_.lock(); }
  void Unlock() RELEASE() { mutex_.unlock(); }
  bool TryLock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

 private:
  friend class CondVar;
  std::mutex mutex_;
};

// Holds a Mutex for a scope; Unlock and Lock let the scope give it up for
// a while (a wait for the disk, a call out).
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex* mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_->Lock(); }
  ~MutexLock() RELEASE() {
    if (held_) mutex_->Unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() RELEASE() {
    mutex_->Unlock();
    held_ = false;
  }
  void Lock() ACQUIRE() {
    mutex_->Lock();
    held_ = true;
  }

 private:
  Mutex* const mutex_;
  bool held_ = true;
};

// A condition variable over a Mutex the waiting thread holds.
class CondVar {
 public:
  void Wait(Mutex* mutex) REQUIRES(mutex) {
    std::unique_lock<std::mutex> lock(mutex->mutex_, std::adopt_lock);
    changed_.wait(lock);
    lock.release();
  }
  // False when the time ran out.
  template <class Rep, class Period>
  bool WaitFor(Mutex* mutex, std::chrono::duration<Rep, Period> time) REQUIRES(mutex) {
    std::unique_lock<std::mutex> lock(mutex->mutex_, std::adopt_lock);
    const bool woken = changed_.wait_for(lock, time) == std::cv_status::no_timeout;
    lock.release();
    return woken;
  }
  template <class Clock, class Duration>
  bool WaitUntil(Mutex* mutex, std::chrono::time_point<Clock, Duration> when) REQUIRES(mutex) {
    std::unique_lock<std::mutex> lock(mutex->mutex_, std::adopt_lock);
    const bool woken = changed_.wait_until(lock, when) == std::cv_status::no_timeout;
    lock.release();
    return woken;
  }
  void Signal() { changed_.notify_one(); }
  void SignalAll() { changed_.notify_all(); }

 private:
  std::condition_variable changed_;
};

}  // namespace varnotel
