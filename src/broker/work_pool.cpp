/*
 * Runs keyed tasks in order on a shared, elastic set of threads. A submission queues its task on
 * the key's lane, and the push that finds the lane unscheduled also puts it on the ready list,
 * where a pool thread picks it up and drains it in batches. The lane's scheduled flag, changed
 * only under the lane's lock, is what keeps two threads off one lane. The pool lock covers the
 * ready list and the thread bookkeeping, and a lane's lock is released before it is taken.
 */
#include "broker/work_pool.hpp"

#include <algorithm>

#include <xxhash.h>

namespace quro::broker {
namespace {

// Tasks a thread runs from one lane before the lane goes to the back of the
// ready list.
constexpr int kLaneBatch = 32;

WorkerPool::Options withDefaults(WorkerPool::Options o, size_t lanes) {
    // hardware_concurrency may return 0 when the count is unknown; the floor of 2 covers that too.
    if (o.coreThreads == 0) o.coreThreads = std::max<size_t>(2, std::thread::hardware_concurrency());
    // More threads than lanes could never all be busy: 8 hardware threads with 3 lanes gives 3.
    o.coreThreads = std::min(o.coreThreads, lanes);
    return o;
}

size_t laneCount(int64_t maxWorkers) { return static_cast<size_t>(maxWorkers < 1 ? 1 : maxWorkers); }

}  // namespace

WorkerPool::WorkerPool(int64_t maxWorkers) : WorkerPool(maxWorkers, Options{}) {}

// opts_ is const and initialized before lanes_ is filled, so the lane count is worked out from the
// argument. No thread starts here; the first ready lane starts one.
WorkerPool::WorkerPool(int64_t maxWorkers, Options opts) : opts_(withDefaults(opts, laneCount(maxWorkers))) {
    const size_t n = laneCount(maxWorkers);
    lanes_.reserve(n);
    for (size_t i = 0; i < n; ++i) lanes_.push_back(std::make_unique<Lane>());
}

WorkerPool::~WorkerPool() { Stop(); }

// A second call finds the containers empty and joins nothing, so the destructor may follow an
// explicit Stop.
void WorkerPool::Stop() {
    std::list<std::thread> threads;
    std::vector<std::thread> ended;
    std::thread watcher;
    {
        util::LockGuard lk(mu_);
        stop_ = true;
        // The handles are taken out under the lock but joined after it, because the threads need
        // mu_ to see stop_ and leave.
        threads.swap(threads_);
        ended.swap(ended_);
        watcher = std::move(watcher_);
    }
    work_.notify_all();
    backlog_.notify_all();
    for (auto& t : threads)
        if (t.joinable()) t.join();
    for (auto& t : ended)
        if (t.joinable()) t.join();
    if (watcher.joinable()) watcher.join();
}

size_t WorkerPool::LaneOf(std::string_view cid) const {
    uint64_t h = XXH64(cid.data(), cid.size(), 0);
    // lanes_ never changes after construction and has at least one entry, so this needs no lock
    // and the modulo is never by zero.
    return static_cast<size_t>(h % static_cast<uint64_t>(lanes_.size()));
}

size_t WorkerPool::threads() const {
    util::LockGuard lk(mu_);
    return threads_.size();
}

size_t WorkerPool::maxThreadsSeen() const {
    util::LockGuard lk(mu_);
    return maxSeen_;
}

void WorkerPool::Submit(std::string_view cid, Task task) {
    if (!task) return;
    Lane& l = *lanes_[LaneOf(cid)];
    util::UniqueLock lk(l.mu);
    l.notFull.wait(lk.native(), [&]() REQUIRES(l.mu) { return l.queue.size() < kQueueCapacity; });
    const bool wake = push(l, std::move(task));
    lk.unlock();
    if (wake) makeReady(l);
}

bool WorkerPool::TrySubmit(std::string_view cid, Task& task) {
    // True tells the caller that nothing is left to retry.
    if (!task) return true;
    Lane& l = *lanes_[LaneOf(cid)];
    util::UniqueLock lk(l.mu);
    if (l.queue.size() >= kQueueCapacity) return false;
    const bool wake = push(l, std::move(task));
    lk.unlock();
    if (wake) makeReady(l);
    return true;
}

bool WorkerPool::NotifyWhenSpace(std::string_view cid, std::function<void()> onSpace) {
    Lane& l = *lanes_[LaneOf(cid)];
    util::LockGuard lk(l.mu);
    if (l.queue.size() < kQueueCapacity) return false;
    l.spaceWaiters.push_back(std::move(onSpace));
    return true;
}

bool WorkerPool::push(Lane& l, Task&& task) {
    l.queue.push_back(std::move(task));
    const bool wake = !l.scheduled;
    l.scheduled = true;
    return wake;
}

void WorkerPool::makeReady(Lane& l) {
    std::vector<std::thread> ended;
    {
        util::LockGuard lk(mu_);
        // The lane stays marked scheduled, so later pushes do not try to wake it either.
        if (stop_) return;
        ready_.push_back({&l, Clock::now()});
        if (idle_ > 0) work_.notify_one();
        // A notified thread counts as idle until it has the lock back, so idle_ > 0 alone proves
        // nothing. With one idle thread and two lanes made ready in quick succession, 2 > 1 starts
        // a thread or, at coreThreads, wakes the watcher.
        if (ready_.size() > idle_) {
            if (threads_.size() < opts_.coreThreads)
                spawnLocked();
            else
                backlog_.notify_one();
        }
        ended.swap(ended_);
    }
    for (auto& t : ended) t.join();  // they have left the pool already
}

void WorkerPool::spawnLocked() {
    if (stop_ || threads_.size() >= lanes_.size()) return;
    // The new thread first waits for mu_, held here, so its handle is in the list before run can
    // use the iterator.
    auto it = threads_.emplace(threads_.end());
    *it = std::thread([this, it] { run(it); });
    maxSeen_ = std::max(maxSeen_, threads_.size());
    if (!watcher_.joinable()) watcher_ = std::thread([this] { watch(); });
}

void WorkerPool::run(std::list<std::thread>::iterator self) {
    util::UniqueLock lk(mu_);
    for (;;) {
        if (stop_) return;
        if (ready_.empty()) {
            ++idle_;
            const bool woken = work_.wait_for(lk.native(), opts_.idleTimeout,
                                              [&]() REQUIRES(mu_) { return stop_ || !ready_.empty(); });
            --idle_;
            if (stop_) return;
            // The wait timed out and there is still no lane; a lane that arrived just at the
            // timeout counts as woken.
            if (!woken) {
                if (threads_.size() > opts_.coreThreads) {
                    // Leave the pool; the next one to start a lane joins us.
                    ended_.push_back(std::move(*self));
                    // The handle was moved out first: destroying a joinable std::thread terminates
                    // the process.
                    threads_.erase(self);
                    return;
                }
                continue;
            }
        }
        Lane* l = ready_.front().lane;
        ready_.pop_front();
        lk.unlock();
        runLane(*l);
        lk.lock();
    }
}

void WorkerPool::runLane(Lane& l) {
    std::vector<std::function<void()>> waiters;
    for (int n = 0;; ++n) {
        Task task;
        {
            util::UniqueLock lk(l.mu);
            if (l.queue.empty()) {
                // Cleared under the same lock that found the queue empty, so a task pushed right
                // after sees false and schedules the lane again.
                l.scheduled = false;
                return;
            }
            // Tested after the empty check: a lane with exactly 32 tasks is finished here rather
            // than queued once more for nothing.
            if (n == kLaneBatch) {
                // Still scheduled: back to the end of the ready list.
                lk.unlock();
                makeReady(l);
                return;
            }
            task = std::move(l.queue.front());
            l.queue.pop_front();
            // All waiters are taken though only one slot came free, so a callback may find the
            // lane full again and have to register anew.
            if (!l.spaceWaiters.empty()) waiters.swap(l.spaceWaiters);
        }
        l.notFull.notify_one();
        // Called without the lane's lock, so they may submit to this lane, and before the task, so
        // a blocking task does not delay them.
        for (auto& w : waiters) w();
        waiters.clear();
        task();
        progress_.fetch_add(1, std::memory_order_relaxed);
    }
}

void WorkerPool::watch() {
    util::UniqueLock lk(mu_);
    while (!stop_) {
        backlog_.wait(lk.native(), [&]() REQUIRES(mu_) { return stop_ || ready_.size() > idle_; });
        if (stop_) return;
        // Lanes wait and no thread is free: give the threads one tick.
        const uint64_t before = progress_.load(std::memory_order_relaxed);
        // Gives up mu_ for the whole tick; only a stop ends it early, not another backlog notice.
        if (backlog_.wait_for(lk.native(), opts_.tick, [&]() REQUIRES(mu_) { return stop_; })) return;
        if (ready_.size() <= idle_) continue;
        const bool stuck = progress_.load(std::memory_order_relaxed) == before;
        // The front entry is the oldest, and it exists because ready_.size() exceeds idle_. With
        // the defaults, blocked threads bring a new one after a 5 ms tick, while steady progress
        // brings one only once a lane has waited 50 ms.
        const bool late = Clock::now() - ready_.front().since >= opts_.maxWait;
        if (stuck || late) spawnLocked();
    }
}

}  // namespace quro::broker
