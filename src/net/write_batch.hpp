// Write batching: everything one read leads to goes out at its end.
#pragma once

#include <memory>
#include <vector>

namespace quro::net {

class Conn;

// Output queued by one I/O thread while it handles a batch of packets: the
// connections it wrote to are flushed once, at the end of the batch, so a
// burst of packets to one peer costs one system call; and the connections
// whose pending output went over the limit are noted, so that the reader
// that caused it can stop reading until they drain (an I/O thread never
// waits). One batch per thread at a time; an inner one leaves the work to
// the outer.
class WriteBatch {
public:
    WriteBatch();
    ~WriteBatch();
    WriteBatch(const WriteBatch&) = delete;
    WriteBatch& operator=(const WriteBatch&) = delete;

    // The calling thread's batch, if any.
    static WriteBatch* Current();
    // Writes what the batch's connections have pending.
    void Flush();
    bool HasStalled() const { return !stalled_.empty(); }
    std::vector<std::shared_ptr<Conn>> TakeStalled() { return std::move(stalled_); }

private:
    friend class Conn;
    bool outer_ = false;
    std::vector<std::shared_ptr<Conn>> toFlush_;
    std::vector<std::shared_ptr<Conn>> stalled_;
};

}  // namespace quro::net
