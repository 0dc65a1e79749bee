/*
 * Finds connections whose read deadline has passed and hands each to its own executor. A detached
 * thread wakes about every 100 ms, takes one clock reading, walks the shards filled by Add, then
 * calls the registered sources, gathering what is due in one list. The sweep only picks
 * candidates; checkDeadline is posted for each.
 */
#include "net/deadline_sweeper.hpp"

#include <chrono>
#include <thread>

#include <boost/asio/post.hpp>

#include "net/conn.hpp"

namespace quro::net {

int64_t SteadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

DeadlineSweeper& DeadlineSweeper::Get() {
    static DeadlineSweeper* s = new DeadlineSweeper();  // lives as long as the process
    return *s;
}

void DeadlineSweeper::Add(std::weak_ptr<Conn> c) {
    // Round robin: the 17th call gets index 16 % 16 = 0 again, and Add contends with the sweep for
    // one shard's lock only.
    auto& sh = shards_[next_.fetch_add(1, std::memory_order_relaxed) % kShards];
    util::LockGuard lk(sh.mu);
    sh.conns.push_back(std::move(c));
}

uint64_t DeadlineSweeper::AddSource(Source s) {
    util::LockGuard lk(sourcesMu_);
    const uint64_t id = ++nextSource_;
    sources_.emplace(id, std::move(s));
    return id;
}

void DeadlineSweeper::RemoveSource(uint64_t id) {
    util::LockGuard lk(sourcesMu_);  // waits for a sweep in progress
    sources_.erase(id);
}

DeadlineSweeper::DeadlineSweeper() {
    std::thread([this] { run(); }).detach();
}

void DeadlineSweeper::run() {
    std::vector<std::shared_ptr<Conn>> due;
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const int64_t now = SteadyNs();
        for (auto& sh : shards_) {
            util::LockGuard lk(sh.mu);
            for (size_t i = 0; i < sh.conns.size();) {
                auto c = sh.conns[i].lock();
                if (!c || c->Closed()) {
                    // Order is free, so the last entry fills the gap; i stays put to examine it
                    // next.
                    sh.conns[i] = std::move(sh.conns.back());
                    sh.conns.pop_back();
                    continue;
                }
                int64_t d = c->deadline();
                if (d != 0 && d <= now) due.push_back(std::move(c));
                ++i;
            }
        }
        {
            util::LockGuard lk(sourcesMu_);
            for (auto& [id, source] : sources_) source(now, due);
        }
        // Posted with no lock held; the captured pointer keeps the connection alive until the
        // handler has run.
        for (auto& c : due) asio::post(c->executor(), [c] { c->checkDeadline(); });
        due.clear();
    }
}

void StartDeadlineSweeper() { (void)DeadlineSweeper::Get(); }

}  // namespace quro::net
