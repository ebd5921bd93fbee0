// Annotated mutexes: std::mutex and std::shared_mutex with clang's thread-safety attributes, so
// that what a mutex guards is written where the compiler checks it (-Wthread-safety in clang
// builds), not only in a comment. Under other compilers the attributes are empty and the types
// are the standard ones with a different spelling.
//
//   class Counter {
//    public:
//     void Add(int n) EXCLUDES(mu_) {
//       MutexLock lock(mu_);
//       AddLocked(n);
//     }
//    private:
//     void AddLocked(int n) REQUIRES(mu_) { total_ += n; }
//     Mutex mu_;
//     int total_ GUARDED_BY(mu_) = 0;
//   };
//
// A lock is taken with a scoped holder (MutexLock, WriterLock, ReaderLock) or, where a holder
// cannot be scoped, with Lock/Unlock. A condition variable waits with Mutex::Wait, which keeps
// the analysis aware that the mutex is held again when the wait returns.
//
// Thread safety: that of the standard types they wrap.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define TAMBLO_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TAMBLO_THREAD_ANNOTATION(x)
#endif

// A type that is a capability (a mutex); x names its kind in the warnings.
#define CAPABILITY(x) TAMBLO_THREAD_ANNOTATION(capability(x))
// A type whose objects hold a capability from construction to destruction.
#define SCOPED_CAPABILITY TAMBLO_THREAD_ANNOTATION(scoped_lockable)
// A member that is read or written only while x is held (reads: at least shared).
#define GUARDED_BY(x) TAMBLO_THREAD_ANNOTATION(guarded_by(x))
// A pointer member whose pointee is accessed only while x is held.
#define PT_GUARDED_BY(x) TAMBLO_THREAD_ANNOTATION(pt_guarded_by(x))
// A mutex that is taken, when both are, before (or after) the ones named.
#define ACQUIRED_BEFORE(...) TAMBLO_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) TAMBLO_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
// A function that is called with the capabilities held (exclusively, or at least shared).
#define REQUIRES(...) TAMBLO_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) TAMBLO_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// A function that takes (or releases) the capabilities and returns with them held (released).
#define ACQUIRE(...) TAMBLO_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) TAMBLO_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) TAMBLO_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) TAMBLO_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
// A function that takes the capabilities when it returns the given value.
#define TRY_ACQUIRE(...) TAMBLO_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) TAMBLO_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))
// A function that must not be called with the capabilities held (it takes them itself).
#define EXCLUDES(...) TAMBLO_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// A function that returns a reference to the capability x.
#define RETURN_CAPABILITY(x) TAMBLO_THREAD_ANNOTATION(lock_returned(x))
// A function the analysis leaves out; say why where it is used.
#define NO_THREAD_SAFETY_ANALYSIS TAMBLO_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace tamblo {

// An exclusive mutex (std::mutex).
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  bool TryLock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

  // Releases the mutex, waits for a notification of cv (or a spurious wake-up) and takes the
  // mutex again before returning. Callers loop on their condition.
  void Wait(std::condition_variable& cv) REQUIRES(this) {
    std::unique_lock<std::mutex> lock(mu_, std::adopt_lock);
    cv.wait(lock);
    lock.release();
  }
  // The same, giving up after timeout; false when the timeout passed.
  bool WaitFor(std::condition_variable& cv, std::chrono::nanoseconds timeout) REQUIRES(this) {
    std::unique_lock<std::mutex> lock(mu_, std::adopt_lock);
    const bool notified = cv.wait_for(lock, timeout) == std::cv_status::no_timeout;
    lock.release();
    return notified;
  }

 private:
  std::mutex mu_;
};

// A mutex with shared (reader) and exclusive (writer) holders (std::shared_mutex).
class CAPABILITY("shared_mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  void LockShared() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void UnlockShared() RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds a Mutex for its lifetime.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~MutexLock() RELEASE() { mu_.Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

// Holds a SharedMutex exclusively for its lifetime.
class SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~WriterLock() RELEASE() { mu_.Unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mu_;
};

// Holds a SharedMutex shared for its lifetime.
class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.LockShared(); }
  ~ReaderLock() RELEASE() { mu_.UnlockShared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

}  // namespace tamblo
