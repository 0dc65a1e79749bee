// Read deadlines of every connection, checked by one thread every 100 ms,
// so that an idle connection holds no timer of its own.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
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

private:
    static constexpr size_t kShards = 16;
    struct Shard {
        util::Mutex mu;
        std::vector<std::weak_ptr<Conn>> conns GUARDED_BY(mu);
    };
    DeadlineSweeper();
    void run();

    std::atomic<size_t> next_{0};
    std::array<Shard, kShards> shards_;
};

// Starts the thread that checks every connection's read deadline (once per
// process; later calls do nothing).
void StartDeadlineSweeper();

}  // namespace quro::net
