// The four-byte mutex kept in every connection: mutual exclusion under
// contention (a lost wake-up hangs, a broken hand-over loses increments), and
// waits on a condition variable through UniqueLock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>
#include <vector>

#include "util/thread_annotations.hpp"

namespace quro::util {
namespace {

using namespace std::chrono_literals;

TEST(SmallMutex, ContendedIncrementsAreNeverLost) {
    SmallMutex mu;
    uint64_t count = 0;  // guarded by mu
    constexpr int kThreads = 4;
    constexpr int kEach = 100'000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) {
                LockGuard lk(mu);
                ++count;
            }
        });
    for (auto& t : threads) t.join();
    LockGuard lk(mu);
    EXPECT_EQ(count, uint64_t{kThreads} * kEach);
}

TEST(SmallMutex, TryLockFailsWhileHeldAndConditionWaitsHandItBack) {
    SmallMutex mu;
    std::condition_variable_any cv;
    bool ready = false;  // guarded by mu
    std::atomic<int> tried{0};
    mu.lock();
    std::thread other([&] {
        tried = mu.try_lock() ? 2 : 1;
        tried.notify_all();
        std::this_thread::sleep_for(20ms);
        {
            LockGuard lk(mu);  // free while the main thread waits
            ready = true;
        }
        cv.notify_all();
    });
    tried.wait(0);
    EXPECT_EQ(tried.load(), 1);  // held here, so refused
    mu.unlock();
    {
        UniqueLock lk(mu);
        EXPECT_TRUE(cv.wait_for(lk.native(), 5s, [&]() REQUIRES(mu) { return ready; }));
    }
    other.join();
    if (mu.try_lock())
        mu.unlock();
    else
        ADD_FAILURE() << "free, yet refused";
}

}  // namespace
}  // namespace quro::util
