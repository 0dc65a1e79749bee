#include "broker/work_pool.hpp"

#include <gtest/gtest.h>
#include <xxhash.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace quro::broker {
namespace {

using namespace std::chrono_literals;

// Waits until every task submitted so far on `key`'s lane has run.
void Drain(WorkerPool& pool, std::string_view key) {
    std::promise<void> done;
    auto f = done.get_future();
    pool.Submit(key, [&] { done.set_value(); });
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
}

// A key, other than `avoid`'s, that lands on a lane different from `avoid`'s.
std::string KeyOnOtherLane(const WorkerPool& pool, const std::string& avoid) {
    for (int i = 0;; ++i) {
        std::string k = "other-" + std::to_string(i);
        if (pool.LaneOf(k) != pool.LaneOf(avoid)) return k;
    }
}

TEST(WorkerPool, BelowOneMeansOneLane) {
    for (int64_t n : {int64_t{0}, int64_t{-5}, int64_t{1}}) {
        SCOPED_TRACE(n);
        WorkerPool pool(n);
        EXPECT_EQ(pool.maxWorkers(), 1u);
        std::vector<int> order;  // touched only by the single worker
        for (int i = 0; i < 50; ++i) pool.Submit(std::to_string(i), [&order, i] { order.push_back(i); });
        Drain(pool, "x");
        ASSERT_EQ(order.size(), 50u);
        for (int i = 0; i < 50; ++i) EXPECT_EQ(order[static_cast<size_t>(i)], i);
    }
}

TEST(WorkerPool, LaneIsXxh64OfKeyModLanes) {
    for (int64_t lanes : {1, 2, 3, 7, 16}) {
        WorkerPool pool(lanes);
        ASSERT_EQ(pool.maxWorkers(), static_cast<size_t>(lanes));
        for (const std::string& key :
             std::vector<std::string>{"", "a", "client-1", "client-2", "客户端", std::string(300, 'z')}) {
            SCOPED_TRACE("lanes " + std::to_string(lanes) + " key '" + key + "'");
            const size_t want = static_cast<size_t>(XXH64(key.data(), key.size(), 0) % static_cast<uint64_t>(lanes));
            EXPECT_EQ(pool.LaneOf(key), want);
            EXPECT_EQ(pool.LaneOf(key), pool.LaneOf(std::string(key)));
        }
    }
    // Known values pin the seed and the hash.
    EXPECT_EQ(XXH64("", 0, 0), 0xEF46DB3751D8E999ULL);
}

TEST(WorkerPool, SameKeyRunsInOrderOffTheSubmitterEmptyKeyValid) {
    WorkerPool pool(4);
    for (std::string key : {"", "k1", "k2", "k3"}) {
        SCOPED_TRACE(key);
        std::thread::id first;
        std::atomic<int> step{0};
        std::promise<void> p1, p2;
        pool.Submit(key, [&] {
            first = std::this_thread::get_id();
            step = 1;
            p1.set_value();
        });
        pool.Submit(key, [&] {
            EXPECT_EQ(step.load(), 1);
            p2.set_value();
        });
        ASSERT_EQ(p1.get_future().wait_for(10s), std::future_status::ready);
        ASSERT_EQ(p2.get_future().wait_for(10s), std::future_status::ready);
        EXPECT_NE(first, std::this_thread::get_id());
    }
}

TEST(WorkerPool, OneKeyRunsInOrderOneAtATime) {
    WorkerPool pool(4);
    std::vector<int> seen;  // no lock: the pool runs one key's tasks one at a time
    std::atomic<int> running{0};
    std::atomic<int> overlap{0};
    for (int i = 0; i < 100; ++i) {
        auto task = [&, i] {
            if (running.fetch_add(1) != 0) ++overlap;
            seen.push_back(i);
            if (i % 10 == 0) std::this_thread::sleep_for(1ms);
            running.fetch_sub(1);
        };
        if (i % 2) {
            WorkerPool::Task t = task;
            ASSERT_TRUE(pool.TrySubmit("client", t));
            EXPECT_FALSE(t);  // taken by the pool
        } else {
            pool.Submit("client", task);
        }
    }
    Drain(pool, "client");
    EXPECT_EQ(overlap.load(), 0);
    ASSERT_EQ(seen.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[static_cast<size_t>(i)], i);
}

TEST(WorkerPool, EmptyTaskIsNotQueued) {
    WorkerPool pool(1);
    pool.Submit("k", WorkerPool::Task{});
    WorkerPool::Task empty;
    EXPECT_TRUE(pool.TrySubmit("k", empty));

    // Even on a full lane neither call blocks nor queues anything.
    std::latch release(1);
    std::promise<void> started;
    pool.Submit("k", [&] {
        started.set_value();
        release.wait();
    });
    ASSERT_EQ(started.get_future().wait_for(10s), std::future_status::ready);
    std::atomic<int> ran{0};
    for (size_t i = 0; i < WorkerPool::kQueueCapacity; ++i) pool.Submit("k", [&] { ++ran; });
    auto f = std::async(std::launch::async, [&] {
        pool.Submit("k", WorkerPool::Task{});
        WorkerPool::Task e;
        return pool.TrySubmit("k", e);
    });
    EXPECT_EQ(f.wait_for(5s), std::future_status::ready);
    release.count_down();
    EXPECT_TRUE(f.get());
    Drain(pool, "k");
    EXPECT_EQ(ran.load(), static_cast<int>(WorkerPool::kQueueCapacity));
}

TEST(WorkerPool, BackPressure) {
    WorkerPool pool(4);
    const std::string key = "busy";
    const std::string other = KeyOnOtherLane(pool, key);

    // Block the worker of the key's lane.
    std::latch release(1);
    std::promise<void> started;
    pool.Submit(key, [&] {
        started.set_value();
        release.wait();
    });
    ASSERT_EQ(started.get_future().wait_for(10s), std::future_status::ready);

    // Fill its queue.
    std::atomic<int> ran{0};
    for (size_t i = 0; i < WorkerPool::kQueueCapacity; ++i) pool.Submit(key, [&] { ++ran; });

    // Full: TrySubmit leaves the task with the caller.
    bool extraRan = false;
    WorkerPool::Task extra = [&] { extraRan = true; };
    EXPECT_FALSE(pool.TrySubmit(key, extra));
    EXPECT_TRUE(extra);  // still ours

    std::promise<void> spaced;
    std::atomic<int> spaceCalls{0};
    EXPECT_TRUE(pool.NotifyWhenSpace(key, [&] {
        if (spaceCalls.fetch_add(1) == 0) spaced.set_value();
    }));
    auto spacedF = spaced.get_future();

    // Another lane is unaffected.
    std::promise<void> otherRan;
    auto otherF = otherRan.get_future();
    WorkerPool::Task o = [&] { otherRan.set_value(); };
    EXPECT_TRUE(pool.TrySubmit(other, o));
    EXPECT_EQ(otherF.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(pool.NotifyWhenSpace(other, [] { ADD_FAILURE() << "dropped callback was called"; }));

    // A blocking Submit waits while the lane is full.
    std::atomic<bool> submitted{false};
    std::thread blocker([&] {
        pool.Submit(key, [&] { ++ran; });
        submitted = true;
    });
    std::this_thread::sleep_for(150ms);
    EXPECT_FALSE(submitted.load());
    EXPECT_EQ(spacedF.wait_for(0ms), std::future_status::timeout);

    // Releasing the worker makes room: the callback fires and the Submit returns.
    release.count_down();
    EXPECT_EQ(spacedF.wait_for(10s), std::future_status::ready);
    for (int i = 0; i < 1000 && !submitted.load(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(submitted.load());
    blocker.join();

    pool.Submit(key, std::move(extra));  // the lane may be full again: wait for room
    Drain(pool, key);
    EXPECT_TRUE(extraRan);
    EXPECT_EQ(ran.load(), static_cast<int>(WorkerPool::kQueueCapacity) + 1);
    EXPECT_EQ(spaceCalls.load(), 1);  // once only
    // Now there is room: no callback is registered.
    EXPECT_FALSE(pool.NotifyWhenSpace(key, [] { ADD_FAILURE() << "dropped callback was called"; }));
    Drain(pool, key);
}

// Many keys from many submitters: each key's tasks run in submission order,
// never two of one lane at once, while lanes share a few threads.
TEST(WorkerPool, EveryLaneKeepsItsOrderOnSharedThreads) {
    WorkerPool pool(64);
    constexpr int kKeys = 40, kEach = 300, kSubmitters = 4;
    std::vector<std::vector<int>> seen(kKeys);  // one key's vector is touched by its lane only
    std::vector<std::atomic<int>> running(64);
    std::atomic<int> overlap{0};
    std::vector<std::thread> submitters;
    for (int s = 0; s < kSubmitters; ++s) {
        submitters.emplace_back([&, s] {
            for (int k = s; k < kKeys; k += kSubmitters) {
                const std::string key = "key-" + std::to_string(k);
                const size_t lane = pool.LaneOf(key);
                for (int i = 0; i < kEach; ++i)
                    pool.Submit(key, [&, k, i, lane] {
                        if (running[lane].fetch_add(1) != 0) ++overlap;
                        seen[static_cast<size_t>(k)].push_back(i);
                        running[lane].fetch_sub(1);
                    });
            }
        });
    }
    for (auto& t : submitters) t.join();
    for (int k = 0; k < kKeys; ++k) Drain(pool, "key-" + std::to_string(k));
    EXPECT_EQ(overlap.load(), 0);
    for (int k = 0; k < kKeys; ++k) {
        ASSERT_EQ(seen[static_cast<size_t>(k)].size(), static_cast<size_t>(kEach)) << k;
        for (int i = 0; i < kEach; ++i) ASSERT_EQ(seen[static_cast<size_t>(k)][static_cast<size_t>(i)], i) << k;
    }
    // Short tasks never needed a thread per lane.
    EXPECT_LT(pool.maxThreadsSeen(), 40u);
}

// A task that blocks (an outside service that does not answer) holds up its
// own lane only: the pool adds a thread for the others, and lets the extra
// threads go once they idle.
TEST(WorkerPool, StalledLanesHoldUpOnlyThemselvesAndExtraThreadsEnd) {
    WorkerPool::Options o;
    o.coreThreads = 1;
    o.idleTimeout = 100ms;
    o.tick = 2ms;
    WorkerPool pool(32, o);

    // Three lanes stall, one after the other, with tasks queued behind them.
    std::latch release(1);
    std::vector<std::string> stalled;
    for (int i = 0; stalled.size() < 3; ++i) {
        std::string k = "stall-" + std::to_string(i);
        bool fresh = true;
        for (auto& s : stalled) fresh = fresh && pool.LaneOf(s) != pool.LaneOf(k);
        if (!fresh) continue;
        stalled.push_back(k);
        std::promise<void> started;
        pool.Submit(k, [&] {
            started.set_value();
            release.wait();
        });
        ASSERT_EQ(started.get_future().wait_for(10s), std::future_status::ready) << k;
    }
    std::atomic<int> behind{0};
    for (auto& k : stalled) pool.Submit(k, [&] { ++behind; });

    // Every other lane goes on.
    std::atomic<int> ran{0};
    int others = 0;
    for (int i = 0; i < 200; ++i) {
        std::string k = "go-" + std::to_string(i);
        bool free = true;
        for (auto& s : stalled) free = free && pool.LaneOf(s) != pool.LaneOf(k);
        if (!free) continue;
        ++others;
        pool.Submit(k, [&] { ++ran; });
    }
    for (int i = 0; i < 1000 && ran.load() < others; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(ran.load(), others);
    EXPECT_EQ(behind.load(), 0);
    EXPECT_GE(pool.threads(), 4u);
    EXPECT_LE(pool.threads(), 32u);

    release.count_down();
    for (auto& k : stalled) Drain(pool, k);
    EXPECT_EQ(behind.load(), 3);
    // Idle threads beyond the core one end.
    for (int i = 0; i < 500 && pool.threads() > 1; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(pool.threads(), 1u);
    // And the pool still serves every lane afterwards.
    for (auto& k : stalled) Drain(pool, k);
}

}  // namespace
}  // namespace quro::broker
