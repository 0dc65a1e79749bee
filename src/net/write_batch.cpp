#include "net/write_batch.hpp"

#include "net/conn.hpp"

namespace quro::net {

namespace {

thread_local WriteBatch* tBatch = nullptr;

}  // namespace

WriteBatch::WriteBatch() {
    if (tBatch) return;
    outer_ = true;
    tBatch = this;
}

WriteBatch::~WriteBatch() {
    if (!outer_) return;
    Flush();
    tBatch = nullptr;
}

WriteBatch* WriteBatch::Current() { return tBatch; }

void WriteBatch::Flush() {
    // Flushing a connection may run drain callbacks that queue more output.
    while (!toFlush_.empty()) {
        auto conns = std::move(toFlush_);
        toFlush_.clear();
        for (auto& c : conns) c->flushNow();
    }
}

}  // namespace quro::net
