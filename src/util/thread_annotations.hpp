// Clang's thread-safety annotations, and lock types that carry them.
//
// A member written `T x GUARDED_BY(mu_);` may only be touched with `mu_`
// held; a function written `void f() REQUIRES(mu_);` is only called with it
// held. A clang build with -Wthread-safety checks both at compile time
// (scripts/test.sh runs one); other compilers see empty macros.
//
// The standard library's mutexes carry no annotations, so guarded state
// uses the wrappers below: `Mutex` and `SharedMutex` are the capabilities,
// `LockGuard`, `UniqueLock` and `SharedLock` hold them for a scope. A wait
// on a condition variable goes through `UniqueLock::native()`; its
// predicate is a lambda marked REQUIRES(mu), since the lock is held
// whenever it runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define QURO_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QURO_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) QURO_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY QURO_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) QURO_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) QURO_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) QURO_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) QURO_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) QURO_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) QURO_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) QURO_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) QURO_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) QURO_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) QURO_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) QURO_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) QURO_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) QURO_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define RETURN_CAPABILITY(x) QURO_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS QURO_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace quro::util {

class CAPABILITY("mutex") Mutex {
public:
    void lock() ACQUIRE() { mu_.lock(); }
    void unlock() RELEASE() { mu_.unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
    std::mutex& native() { return mu_; }

private:
    std::mutex mu_;
};

// A mutex in four bytes, for objects there are many of (one per
// connection): the protocol of "Futexes Are Tricky" (0 free, 1 held, 2 held
// with a thread waiting) over the standard atomic wait and notify, so that
// an unlock wakes someone only when someone may sleep. Not recursive; no
// fairness.
class CAPABILITY("mutex") SmallMutex {
public:
    void lock() ACQUIRE() {
        uint32_t free = 0;
        if (!state_.compare_exchange_strong(free, 1, std::memory_order_acquire, std::memory_order_relaxed))
            lockSlow(free);
    }
    void unlock() RELEASE() {
        if (state_.exchange(0, std::memory_order_release) == 2) wake();
    }
    bool try_lock() TRY_ACQUIRE(true) {
        uint32_t free = 0;
        return state_.compare_exchange_strong(free, 1, std::memory_order_acquire, std::memory_order_relaxed);
    }

private:
    void lockSlow(uint32_t seen);
    void wake();
    std::atomic<uint32_t> state_{0};
    static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
};

inline void SmallMutex::lockSlow(uint32_t seen) {
    // Marks the mutex contended, then sleeps until it is handed free.
    if (seen != 2) seen = state_.exchange(2, std::memory_order_acquire);
    while (seen != 0) {
        state_.wait(2, std::memory_order_relaxed);
        seen = state_.exchange(2, std::memory_order_acquire);
    }
}

inline void SmallMutex::wake() { state_.notify_one(); }

class CAPABILITY("mutex") SharedMutex {
public:
    void lock() ACQUIRE() { mu_.lock(); }
    void unlock() RELEASE() { mu_.unlock(); }
    void lock_shared() ACQUIRE_SHARED() { mu_.lock_shared(); }
    void unlock_shared() RELEASE_SHARED() { mu_.unlock_shared(); }

private:
    std::shared_mutex mu_;
};

// Holds a mutex for its scope.
template <class M>
class SCOPED_CAPABILITY LockGuard {
public:
    explicit LockGuard(M& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
    ~LockGuard() RELEASE() { mu_.unlock(); }
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;

private:
    M& mu_;
};
LockGuard(Mutex&)->LockGuard<Mutex>;
LockGuard(SharedMutex&)->LockGuard<SharedMutex>;
LockGuard(SmallMutex&)->LockGuard<SmallMutex>;

// What a condition variable waits with: std::mutex under a Mutex (for
// std::condition_variable), the mutex itself otherwise (for
// std::condition_variable_any).
template <class M>
struct NativeMutex {
    using type = M;
    static M& of(M& mu) { return mu; }
};
template <>
struct NativeMutex<Mutex> {
    using type = std::mutex;
    static std::mutex& of(Mutex& mu) { return mu.native(); }
};

// Holds a mutex for its scope, may let go of it and take it again, and lends
// it to condition variables.
template <class M = Mutex>
class SCOPED_CAPABILITY UniqueLock {
public:
    explicit UniqueLock(M& mu) ACQUIRE(mu) : lk_(NativeMutex<M>::of(mu)) {}
    ~UniqueLock() RELEASE() = default;
    UniqueLock(const UniqueLock&) = delete;
    UniqueLock& operator=(const UniqueLock&) = delete;

    void lock() ACQUIRE() { lk_.lock(); }
    void unlock() RELEASE() { lk_.unlock(); }
    // For a condition variable's waits, which give the lock back held.
    std::unique_lock<typename NativeMutex<M>::type>& native() { return lk_; }

private:
    std::unique_lock<typename NativeMutex<M>::type> lk_;
};
UniqueLock(Mutex&)->UniqueLock<Mutex>;
UniqueLock(SmallMutex&)->UniqueLock<SmallMutex>;

// Holds a SharedMutex exclusively for its scope; may let go of it early.
class SCOPED_CAPABILITY WriteLock {
public:
    explicit WriteLock(SharedMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
    ~WriteLock() RELEASE() {
        if (held_) mu_.unlock();
    }
    WriteLock(const WriteLock&) = delete;
    WriteLock& operator=(const WriteLock&) = delete;
    void unlock() RELEASE() {
        mu_.unlock();
        held_ = false;
    }

private:
    SharedMutex& mu_;
    bool held_ = true;
};

// Holds a SharedMutex shared for its scope.
class SCOPED_CAPABILITY SharedLock {
public:
    explicit SharedLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
    ~SharedLock() RELEASE() { mu_.unlock_shared(); }
    SharedLock(const SharedLock&) = delete;
    SharedLock& operator=(const SharedLock&) = delete;

private:
    SharedMutex& mu_;
};

}  // namespace quro::util
