// The store writer against a message store double: batching, the order of
// completions, retry with back-off while rows stay queued, the bounded queue.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "logger/logger.hpp"
#include "plugin/bridge/store_writer.hpp"

namespace quro::plugin::bridge {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Records every batch; can be held shut (Append waits) and made to fail the
// next N attempts.
class FakeStore : public MessageStore {
public:
    struct Shared {
        std::mutex mu;
        std::condition_variable cv;
        bool open = true;
        int failNext = 0;
        int calls = 0;
        std::vector<std::vector<std::string>> batches;  // committed payloads, per batch
        std::vector<std::string> committed;
        std::vector<Clock::time_point> attempts;
    };
    explicit FakeStore(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
    Error Append(std::span<const StoredRow> rows) override {
        std::unique_lock lk(s_->mu);
        ++s_->calls;
        s_->attempts.push_back(Clock::now());
        s_->cv.notify_all();
        s_->cv.wait_for(lk, 5s, [&] { return s_->open; });
        if (s_->failNext > 0) {
            --s_->failNext;
            return MakeError("database is locked");
        }
        std::vector<std::string> b;
        for (const auto& r : rows) {
            b.push_back(r.Payload);
            s_->committed.push_back(r.Payload);
        }
        s_->batches.push_back(std::move(b));
        return {};
    }

private:
    std::shared_ptr<Shared> s_;
};

class StoreWriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        logger::SetSinkForTest([this](std::string_view line) {
            std::lock_guard lk(logMu_);
            logs_.emplace_back(line);
        });
    }
    void TearDown() override {
        writer_.reset();
        logger::SetSinkForTest(nullptr);
    }
    void Make(StoreWriterOptions o = {}) {
        writer_ = std::make_unique<StoreWriter>(std::make_unique<FakeStore>(s_), o);
    }
    void SetOpen(bool open) {
        std::lock_guard lk(s_->mu);
        s_->open = open;
        s_->cv.notify_all();
    }
    // Waits until the store has been called n times.
    bool WaitCalls(int n) {
        std::unique_lock lk(s_->mu);
        return s_->cv.wait_for(lk, 3s, [&] { return s_->calls >= n; });
    }
    // Appends payload i with a completion that records it and what the store
    // had committed by then.
    void Append(int i) {
        writer_->Append(StoredRow{"u", "c", "t", std::to_string(i), 1}, [this, i] {
            std::lock_guard lk(s_->mu);
            done_.push_back(std::to_string(i));
            committedWhenDone_.push_back(s_->committed.size());
        });
    }
    std::vector<std::string> Range(int from, int to) {
        std::vector<std::string> v;
        for (int i = from; i < to; ++i) v.push_back(std::to_string(i));
        return v;
    }
    std::vector<std::string> LogsWith(std::string_view part) {
        std::lock_guard lk(logMu_);
        std::vector<std::string> out;
        for (auto& l : logs_)
            if (l.find(part) != std::string::npos) out.push_back(l);
        return out;
    }

    std::shared_ptr<FakeStore::Shared> s_ = std::make_shared<FakeStore::Shared>();
    std::unique_ptr<StoreWriter> writer_;
    std::vector<std::string> done_;          // guarded by s_->mu
    std::vector<size_t> committedWhenDone_;  // guarded by s_->mu
    std::mutex logMu_;
    std::vector<std::string> logs_;
};

// After a batch of nine, rows trickling in (as the publishers it answered
// come back) are gathered into one batch again; a lone row is not held
// longer than the gathering time.
TEST_F(StoreWriterTest, RowsArrivingAfterALargeBatchAreGatheredForOneCommit) {
    Make({.gather = 2s});
    SetOpen(false);
    Append(0);
    ASSERT_TRUE(WaitCalls(1));
    for (int i = 1; i < 10; ++i) Append(i);
    SetOpen(true);
    ASSERT_TRUE(writer_->Drain(3s));  // batches {0} and {1..9}
    for (int i = 10; i < 19; ++i) {
        Append(i);
        std::this_thread::sleep_for(2ms);
    }
    ASSERT_TRUE(writer_->Drain(3s));
    {
        std::lock_guard lk(s_->mu);
        ASSERT_EQ(s_->batches.size(), 3u);
        EXPECT_EQ(s_->batches[2], Range(10, 19));
    }
    auto t0 = Clock::now();
    Append(19);
    ASSERT_TRUE(writer_->Drain(5s));
    EXPECT_GE(Clock::now() - t0, 1s);  // waited for company, then went alone
    std::lock_guard lk(s_->mu);
    EXPECT_EQ(s_->batches.back(), Range(19, 20));
}

TEST_F(StoreWriterTest, WithoutGatheringEachRowArrivingAloneIsCommittedAtOnce) {
    Make({.gather = std::chrono::microseconds(0)});
    SetOpen(false);
    Append(0);
    ASSERT_TRUE(WaitCalls(1));
    for (int i = 1; i < 10; ++i) Append(i);
    SetOpen(true);
    ASSERT_TRUE(writer_->Drain(3s));
    auto t0 = Clock::now();
    Append(10);
    ASSERT_TRUE(writer_->Drain(3s));
    EXPECT_LT(Clock::now() - t0, 500ms);
}

TEST_F(StoreWriterTest, RowsWaitingDuringACommitGoInTheNextBatchTogether) {
    Make();
    SetOpen(false);
    Append(0);
    ASSERT_TRUE(WaitCalls(1));  // the first commit is under way, held shut
    for (int i = 1; i < 200; ++i) Append(i);
    SetOpen(true);
    ASSERT_TRUE(writer_->Drain(3s));
    std::lock_guard lk(s_->mu);
    ASSERT_EQ(s_->batches.size(), 2u);
    EXPECT_EQ(s_->batches[0], Range(0, 1));
    EXPECT_EQ(s_->batches[1], Range(1, 200));
    // Every completion ran after the commit that holds its row, in arrival order.
    EXPECT_EQ(done_, Range(0, 200));
    EXPECT_GE(committedWhenDone_[0], 1u);
    for (size_t i = 1; i < committedWhenDone_.size(); ++i) EXPECT_EQ(committedWhenDone_[i], 200u) << i;
}

TEST_F(StoreWriterTest, FailedCommitIsRetriedWithBackOffAndItsRowsStayQueued) {
    Make({.maxQueued = 100, .firstRetry = 20ms, .maxRetry = 60ms});
    {
        std::lock_guard lk(s_->mu);
        s_->failNext = 4;
    }
    for (int i = 0; i < 3; ++i) Append(i);
    ASSERT_TRUE(WaitCalls(2));
    Append(3);  // arrives while the batch is failing: joins it, after it
    ASSERT_TRUE(writer_->Drain(3s));
    std::lock_guard lk(s_->mu);
    EXPECT_EQ(s_->committed, Range(0, 4));  // each row once, in order
    EXPECT_EQ(done_, Range(0, 4));
    for (size_t n : committedWhenDone_) EXPECT_EQ(n, 4u);  // none acknowledged before its commit
    ASSERT_EQ(s_->attempts.size(), 5u);
    // Back-off: 20, 40, 60, 60 ms between attempts (at least).
    const std::chrono::milliseconds want[] = {20ms, 40ms, 60ms, 60ms};
    for (size_t i = 0; i < 4; ++i) EXPECT_GE(s_->attempts[i + 1] - s_->attempts[i], want[i]) << i;
    auto failed = LogsWith("\"msg\":\"存储消息错误\"");
    ASSERT_EQ(failed.size(), 4u);
    EXPECT_NE(failed[0].find("\"error\":\"database is locked\""), std::string::npos) << failed[0];
    EXPECT_NE(failed[0].find("\"level\":\"error\""), std::string::npos);
    EXPECT_EQ(LogsWith("\"msg\":\"消息已存入\"").size(), 1u);
}

TEST_F(StoreWriterTest, FullQueueHoldsAppendersBackAndLosesNothing) {
    Make({.maxQueued = 4, .firstRetry = 5ms, .maxRetry = 5ms});
    SetOpen(false);
    std::atomic<int> appended{0};
    std::thread producer([&] {
        for (int i = 0; i < 10; ++i) {
            Append(i);
            ++appended;
        }
    });
    ASSERT_TRUE(WaitCalls(1));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(appended.load(), 4);  // the fifth waits for room
    EXPECT_EQ(writer_->Pending(), 4u);
    SetOpen(true);
    producer.join();
    ASSERT_TRUE(writer_->Drain(3s));
    std::lock_guard lk(s_->mu);
    EXPECT_EQ(s_->committed, Range(0, 10));
    EXPECT_EQ(done_, Range(0, 10));
    for (auto& b : s_->batches) EXPECT_LE(b.size(), 4u);
}

}  // namespace
}  // namespace quro::plugin::bridge
