// Read deadlines of every connection, checked by one thread every 100 ms,
// so that an idle connection holds no timer of its own.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "util/thread_annotations.hpp"

namespace quro::net {

class Conn;

// Now on the steady clock, in nanoseconds: the unit of connection deadlines.
int64_t SteadyNs();

class DeadlineSweeper {
public:
    // The process's sweeper; the first call starts its thread, which lives
    // as long as the process.
    static DeadlineSweeper& Get();
    // Checks c's deadline from now on, until c is closed or gone.
    void Add(std::weak_ptr<Conn> c);

    // Connections whose owner lists them already (Conn::DeadlinesListed)
    // are found through a source: every 100 ms it adds those whose deadline
    // has passed at `now` to `due`. Once RemoveSource returns, the source is
    // not called again.
    using Source = std::function<void(int64_t now, std::vector<std::shared_ptr<Conn>>& due)>;
    uint64_t AddSource(Source s);
    void RemoveSource(uint64_t id);

private:
    static constexpr size_t kShards = 16;
    struct Shard {
        util::Mutex mu;
        // A deque: no spare capacity of half its size, as a grown vector has.
        std::deque<std::weak_ptr<Conn>> conns GUARDED_BY(mu);
    };
    DeadlineSweeper();
    void run();

    std::atomic<size_t> next_{0};
    std::array<Shard, kShards> shards_;
    util::Mutex sourcesMu_;
    std::map<uint64_t, Source> sources_ GUARDED_BY(sourcesMu_);
    uint64_t nextSource_ GUARDED_BY(sourcesMu_) = 0;
};

// Starts the thread that checks every connection's read deadline (once per
// process; later calls do nothing).
void StartDeadlineSweeper();

}  // namespace quro::net
