// The keyed worker pool: `maxWorkers` lanes, each a bounded FIFO of 1024
// tasks run one at a time, in order. A key (the client id) always maps to the
// same lane: XXH64(key, seed 0) mod maxWorkers, so everything submitted for
// one client runs in submission order.
//
// Lanes do not own threads. A lane with tasks is put on a ready list, and the
// pool's threads take lanes from it; a lane is on the list or being run by
// one thread, never both, and never by two threads at once, so its tasks
// keep their order. A thread runs a few tasks of a lane, then puts the lane
// back at the end of the list if it has more, so that busy lanes share the
// threads.
//
// The threads are elastic. Up to `coreThreads` start as soon as a lane is
// ready and no thread is idle. Beyond those, a watcher adds one thread at a
// time while lanes wait, no thread is idle and the threads made no progress
// over a tick (they are all blocked, say on a slow outside service), or the
// oldest ready lane has waited longer than `maxWait`: a task that blocks
// holds up only its own lane and one thread, and CPU-bound bursts do not
// multiply the threads. There are never more threads than lanes. A thread
// idle for `idleTimeout` ends; at least `coreThreads` stay once started.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include "util/thread_annotations.hpp"

namespace quro::broker {

class WorkerPool {
public:
    using Task = std::function<void()>;
    static constexpr size_t kQueueCapacity = 1024;

    struct Options {
        size_t coreThreads = 0;  // 0: the hardware threads, at least 2
        std::chrono::milliseconds idleTimeout{std::chrono::seconds(10)};
        std::chrono::milliseconds tick{5};      // the watcher's period while lanes wait
        std::chrono::milliseconds maxWait{50};  // a ready lane waiting this long gets a thread
    };

    // A value below 1 is taken as 1.
    explicit WorkerPool(int64_t maxWorkers);
    WorkerPool(int64_t maxWorkers, Options opts);
    ~WorkerPool();
    // Stops the threads after their current task; queued tasks are dropped.
    void Stop();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    size_t maxWorkers() const { return lanes_.size(); }
    size_t LaneOf(std::string_view cid) const;

    // Queues the task on the key's lane, blocking while the lane is full.
    // An empty task is not queued.
    void Submit(std::string_view cid, Task task);

    // Queues the task if the key's lane has room; otherwise leaves it with
    // the caller and returns false. Never blocks.
    bool TrySubmit(std::string_view cid, Task& task);
    // If the key's lane is full, arranges for `onSpace` to be called once,
    // from a pool thread, when it has room again, and returns true; returns
    // false (and drops onSpace) when it has room now. Checking and
    // registering happen under one lock, so no wake-up is lost.
    bool NotifyWhenSpace(std::string_view cid, std::function<void()> onSpace);

    // Threads running now (the watcher aside), and the most there were.
    size_t threads() const;
    size_t maxThreadsSeen() const;

private:
    using Clock = std::chrono::steady_clock;

    struct Lane {
        util::Mutex mu;
        std::condition_variable notFull;
        std::deque<Task> queue GUARDED_BY(mu);
        std::vector<std::function<void()>> spaceWaiters GUARDED_BY(mu);
        bool scheduled GUARDED_BY(mu) = false;  // on the ready list or being run
    };
    struct Ready {
        Lane* lane;
        Clock::time_point since;
    };

    // Queues the task; true when the lane must be put on the ready list
    // (after letting go of its lock).
    bool push(Lane& l, Task&& task) REQUIRES(l.mu);
    void makeReady(Lane& l) EXCLUDES(mu_);
    void spawnLocked() REQUIRES(mu_);
    void run(std::list<std::thread>::iterator self);
    void runLane(Lane& l);
    void watch();

    const Options opts_;
    std::vector<std::unique_ptr<Lane>> lanes_;

    // Lock order: a lane's mu is never held while taking mu_.
    mutable util::Mutex mu_;
    std::condition_variable work_;     // a lane became ready, or stop
    std::condition_variable backlog_;  // wakes the watcher
    std::deque<Ready> ready_ GUARDED_BY(mu_);
    std::list<std::thread> threads_ GUARDED_BY(mu_);
    std::vector<std::thread> ended_ GUARDED_BY(mu_);  // threads that ended on idling, to join
    size_t idle_ GUARDED_BY(mu_) = 0;                 // threads waiting for a ready lane
    size_t maxSeen_ GUARDED_BY(mu_) = 0;
    std::atomic<uint64_t> progress_{0};  // tasks finished
    bool stop_ GUARDED_BY(mu_) = false;
    std::thread watcher_ GUARDED_BY(mu_);  // started with the first thread
};

}  // namespace quro::broker
