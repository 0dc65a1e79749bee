/*
 * Moves rows from many publishers through one queue to the store, using two threads that share
 * state under mu_. Append queues a row, run takes everything waiting and commits it as one batch,
 * and complete then runs that batch's completions. A batch passes to the second thread only after
 * its commit succeeded, and batches stay in order throughout, which lets Drain work by comparing
 * two counters.
 */
#include "plugin/bridge/store_writer.hpp"

#include <algorithm>

#include "logger/logger.hpp"

namespace quro::plugin::bridge {
namespace {

namespace lg = quro::logger;

const lg::Logger& writerLog() {
    static const lg::Logger log = lg::Get().Named("bridge");
    return log;
}

}  // namespace

// Row i, counted from 0, takes parameters 5*i+1 to 5*i+5, the numbering InsertRows binds by.
std::string MessageInsertSQL(size_t rows) {
    std::string sql = "insert into message( username,device_id,topic_name,content,timestamp ) values(?,?,?,?,?)";
    for (size_t i = 1; i < rows; ++i) sql += ",(?,?,?,?,?)";
    return sql;
}

StoreWriter::StoreWriter(std::unique_ptr<MessageStore> store, StoreWriterOptions opts)
    : store_(std::move(store)), opts_(opts) {
    thread_ = std::thread([this] { run(); });
    completer_ = std::thread([this] { complete(); });
}

// The writer is joined before writerDone_ is set, so the completer outlives it and still runs the
// completions of the last commit.
StoreWriter::~StoreWriter() {
    {
        util::LockGuard lk(mu_);
        stop_ = true;
    }
    work_.notify_all();
    room_.notify_all();
    if (thread_.joinable()) thread_.join();
    {
        util::LockGuard lk(mu_);
        writerDone_ = true;
    }
    toComplete_.notify_all();
    if (completer_.joinable()) completer_.join();
}

// Rows in the commit in progress count too, so a slow store holds publishers back. A bound of 0 is
// taken as 1, as otherwise no row could ever enter.
bool StoreWriter::full() const { return queue_.size() + inBatch_ >= std::max<size_t>(opts_.maxQueued, 1); }

bool StoreWriter::HasRoom() const {
    util::LockGuard lk(mu_);
    return !full();
}

bool StoreWriter::Append(StoredRow row, Committed done) { return append(std::move(row), std::move(done), true); }

bool StoreWriter::AppendNow(StoredRow row, Committed done) { return append(std::move(row), std::move(done), false); }

bool StoreWriter::append(StoredRow&& row, Committed&& done, bool wait) {
    util::UniqueLock lk(mu_);
    // Held back, not dropped: the caller (a publisher's worker) waits.
    if (wait) room_.wait(lk.native(), [&]() REQUIRES(mu_) { return stop_ || !full(); });
    if (stop_) return false;
    queue_.push_back(Entry{std::move(row), std::move(done)});
    ++appended_;
    // The writer sleeps only on an empty queue or while gathering, so just the first row and the
    // one that reaches gatherFor_ need to wake it.
    const bool wake = queue_.size() == 1 || queue_.size() == gatherFor_;
    lk.unlock();
    if (wake) work_.notify_one();
    return true;
}

bool StoreWriter::Drain(std::chrono::milliseconds timeout) {
    util::UniqueLock lk(mu_);
    // Rows appended later do not extend the wait: with 10 appended and 7 done, it ends when done_
    // reaches 10.
    const uint64_t target = appended_;
    return committed_.wait_for(lk.native(), timeout, [&]() REQUIRES(mu_) { return done_ >= target; });
}

size_t StoreWriter::Pending() const {
    util::LockGuard lk(mu_);
    return queue_.size() + inBatch_;
}

void StoreWriter::run() {
    std::vector<StoredRow> rows;
    std::vector<Committed> dones;
    auto takeWaiting = [&]() REQUIRES(mu_) {
        for (auto& e : queue_) {
            rows.push_back(std::move(e.row));
            dones.push_back(std::move(e.done));
        }
        inBatch_ += queue_.size();
        queue_.clear();
    };
    size_t lastBatch = 0;
    util::UniqueLock lk(mu_);
    for (;;) {
        work_.wait(lk.native(), [&]() REQUIRES(mu_) { return stop_ || !queue_.empty(); });
        if (stop_) return;
        // If the last batch held 40 rows and 12 wait now, this waits for 40 or for the gather
        // time, whichever comes first.
        if (opts_.gather.count() > 0 && queue_.size() < lastBatch) {
            gatherFor_ = std::min(lastBatch, std::max<size_t>(opts_.maxQueued, 1));
            work_.wait_for(lk.native(), opts_.gather,
                           [&]() REQUIRES(mu_) { return stop_ || queue_.size() >= gatherFor_; });
            gatherFor_ = 0;
            if (stop_) return;
        }
        // The batch is everything waiting now.
        takeWaiting();
        auto delay = opts_.firstRetry;
        for (int attempt = 1;; ++attempt) {
            lk.unlock();
            // Runs unlocked so that publishers can queue meanwhile; rows belongs to this thread
            // alone.
            Error err = store_->Append(rows);
            lk.lock();
            if (!err) {
                if (attempt > 1)
                    writerLog().Info("消息已存入", {lg::Uint("rows", rows.size()), lg::Int("attempts", attempt)});
                break;
            }
            writerLog().Error("存储消息错误", {lg::Err(err.text()), lg::Uint("rows", rows.size()),
                                               lg::Int("attempt", attempt), lg::Duration("retryIn", delay)});
            // Only stopping cuts the back-off short, not new rows. With the default options the
            // delays are 10, 20, 40 ms and so on up to 640, then 1000.
            if (work_.wait_for(lk.native(), delay, [&]() REQUIRES(mu_) { return stop_; })) return;
            delay = std::min(delay * 2, opts_.maxRetry);
            // The rows stay in order; what arrived meanwhile joins them.
            takeWaiting();
        }
        inBatch_ = 0;
        lastBatch = rows.size();
        rows.clear();
        completions_.push_back(std::move(dones));
        // Assigned afresh because a moved-from vector has no guaranteed contents.
        dones = {};
        lk.unlock();
        room_.notify_all();
        toComplete_.notify_one();
        lk.lock();
    }
}

void StoreWriter::complete() {
    util::UniqueLock lk(mu_);
    for (;;) {
        toComplete_.wait(lk.native(), [&]() REQUIRES(mu_) { return writerDone_ || !completions_.empty(); });
        // Tested on the queue rather than on writerDone_, so batches left at shutdown are still
        // completed.
        if (completions_.empty()) return;  // and the writer has stopped
        std::vector<Committed> batch = std::move(completions_.front());
        completions_.pop_front();
        lk.unlock();
        for (auto& d : batch)
            if (d) d();
        lk.lock();
        // Rows without a completion count as well, or Drain would never reach its target.
        done_ += batch.size();
        committed_.notify_all();
    }
}

}  // namespace quro::plugin::bridge
