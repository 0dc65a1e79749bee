#include "broker/work_pool.hpp"

#include <pthread.h>
#include <xxhash.h>

namespace quro::broker {

WorkerPool::WorkerPool(int64_t maxWorkers) {
    if (maxWorkers < 1) maxWorkers = 1;
    lanes_.reserve(static_cast<size_t>(maxWorkers));
    for (int64_t i = 0; i < maxWorkers; ++i) lanes_.push_back(std::make_unique<Lane>());
}

void WorkerPool::startLocked(Lane& l) {
    // A lane's thread starts with its first task: a broker that handles
    // packets where they are read never needs most of them.
    if (l.started || l.stop) return;
    l.started = true;
    Lane* lp = &l;
    l.thread = std::thread([lp] { run(*lp); });
}

WorkerPool::~WorkerPool() { Stop(); }

void WorkerPool::Stop() {
    for (auto& l : lanes_) {
        {
            std::lock_guard lk(l->mu);
            l->stop = true;
        }
        l->notEmpty.notify_all();
    }
    for (auto& l : lanes_)
        if (l->thread.joinable()) l->thread.join();
}

size_t WorkerPool::LaneOf(std::string_view cid) const {
    uint64_t h = XXH64(cid.data(), cid.size(), 0);
    return static_cast<size_t>(h % static_cast<uint64_t>(lanes_.size()));
}

void WorkerPool::Submit(std::string_view cid, Task task) {
    if (!task) return;
    Lane& l = *lanes_[LaneOf(cid)];
    std::unique_lock lk(l.mu);
    l.notFull.wait(lk, [&] { return l.queue.size() < kQueueCapacity; });
    startLocked(l);
    l.queue.push_back(std::move(task));
    lk.unlock();
    l.notEmpty.notify_one();
}

bool WorkerPool::TrySubmit(std::string_view cid, Task& task) {
    if (!task) return true;
    Lane& l = *lanes_[LaneOf(cid)];
    std::unique_lock lk(l.mu);
    if (l.queue.size() >= kQueueCapacity) return false;
    startLocked(l);
    l.queue.push_back(std::move(task));
    lk.unlock();
    l.notEmpty.notify_one();
    return true;
}

bool WorkerPool::NotifyWhenSpace(std::string_view cid, std::function<void()> onSpace) {
    Lane& l = *lanes_[LaneOf(cid)];
    std::lock_guard lk(l.mu);
    if (l.queue.size() < kQueueCapacity) return false;
    l.spaceWaiters.push_back(std::move(onSpace));
    return true;
}

void WorkerPool::run(Lane& l) {
    std::vector<std::function<void()>> waiters;
    for (;;) {
        Task task;
        {
            std::unique_lock lk(l.mu);
            l.notEmpty.wait(lk, [&] { return l.stop || !l.queue.empty(); });
            if (l.stop) return;
            task = std::move(l.queue.front());
            l.queue.pop_front();
            if (!l.spaceWaiters.empty()) waiters.swap(l.spaceWaiters);
        }
        l.notFull.notify_one();
        for (auto& w : waiters) w();
        waiters.clear();
        task();
    }
}

}  // namespace quro::broker
