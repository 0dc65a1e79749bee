// The keyed worker pool: `maxWorkers` lanes, each a bounded FIFO of 1024
// tasks run one at a time, in order, by its own worker thread (started with
// the lane's first task). A key (the
// client id) always maps to the same lane: XXH64(key, seed 0) mod maxWorkers,
// so everything submitted for one client runs in submission order.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

namespace quro::broker {

class WorkerPool {
public:
    using Task = std::function<void()>;
    static constexpr size_t kQueueCapacity = 1024;

    // A value below 1 is taken as 1.
    explicit WorkerPool(int64_t maxWorkers);
    ~WorkerPool();
    // Stops the workers after their current task; queued tasks are dropped.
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
    // from the worker thread, when it has room again, and returns true;
    // returns false (and drops onSpace) when it has room now. Checking and
    // registering happen under one lock, so no wake-up is lost.
    bool NotifyWhenSpace(std::string_view cid, std::function<void()> onSpace);

private:
    struct Lane {
        std::mutex mu;
        std::condition_variable notEmpty;
        std::condition_variable notFull;
        std::deque<Task> queue;
        std::vector<std::function<void()>> spaceWaiters;
        bool stop = false;
        bool started = false;
        std::thread thread;
    };
    static void run(Lane& lane);
    static void startLocked(Lane& lane);

    std::vector<std::unique_ptr<Lane>> lanes_;
};

}  // namespace quro::broker
