// A client's transport seen as a byte stream: plain TCP here, TLS and
// WebSocket beside it. Reads are started and completed on the connection's
// executor, one at a time; Send and Close may be called from any thread.
//
// Output is coalesced: Send appends one whole packet to the pending buffer
// under the connection's lock and starts an asynchronous write when none is
// in flight, so bytes of two packets never interleave and everything queued
// while a write is in flight goes out in the next single write.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <functional>
#include <new>

#include "net/deadline_sweeper.hpp"
#include "net/write_batch.hpp"
#include "util/result.hpp"
#include "util/thread_annotations.hpp"

namespace quro::net {

namespace asio = boost::asio;
// A connection's executor: that of the one-thread context the connection
// belongs to. One thread per context already runs its handlers one at a
// time, so no asio strand is needed on top.
using Executor = asio::io_context::executor_type;
// A client's socket, bound to its context's executor (smaller, in the
// socket and in every operation on it, than a type-erased executor).
using Socket = asio::basic_stream_socket<asio::ip::tcp, Executor>;

// Allocates with plain new and delete. Asio's own handler memory is
// recycled per thread, and a new operation takes any cached block big
// enough for it: an idle connection's readiness wait would keep whatever
// block it got (often an accept's, three times its size) for as long as the
// connection stays idle.
template <class T>
struct ExactAllocator {
    using value_type = T;
    ExactAllocator() noexcept = default;
    template <class U>
    ExactAllocator(const ExactAllocator<U>&) noexcept {}
    T* allocate(size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
    void deallocate(T* p, size_t) noexcept { ::operator delete(p); }
    template <class U>
    bool operator==(const ExactAllocator<U>&) const noexcept {
        return true;
    }
};

// A handler for a wait that may last as long as the connection idles, on a
// socket bound to the connection's executor (where it then runs), its
// operation sized to fit.
template <class H>
auto IdleWaitHandler(H&& h) {
    return asio::bind_allocator(ExactAllocator<void>(), std::forward<H>(h));
}

// Marks the calling thread as one that must never block (an I/O thread).
void MarkIoThread();
bool OnIoThread();
// The same, naming the executor of the context the thread runs, which
// IoExecutor then gives on that thread (null on any other thread).
void MarkIoThread(const Executor& ex);
const Executor* IoExecutor();

// While one is alive, the calling thread's writes never wait for a peer to
// drain its output: for small packets whose number is bounded elsewhere
// (acknowledgements released by the store writer, which must not stall on
// one slow reader).
class NoDrainWait {
public:
    NoDrainWait();
    ~NoDrainWait();
    NoDrainWait(const NoDrainWait&) = delete;
    NoDrainWait& operator=(const NoDrainWait&) = delete;

private:
    bool prev_;
};

class Conn;

// Room for what the owner of a connection keeps per connection (the
// broker's session and client record), allocated with the connection in the
// same block, so that a connection with everything kept for it is one
// allocation. `release` destroys what the owner made in it
// when the last reference to the connection goes, before the connection
// itself is destroyed; it must not use the connection. A room description
// is static, and a process has one (ProcessRoom).
struct ConnRoom {
    size_t size = 0;
    void (*release)(void* room) = nullptr;
};

// Receives the completions of a connection's reads, on its executor. The bytes
// stay valid only until OnRead returns; err is "EOF" when the peer closed
// the stream cleanly.
class ReadTarget {
public:
    virtual ~ReadTarget() = default;
    virtual void OnRead(const Error& err, std::span<const uint8_t> data) = 0;
};

class Conn : public std::enable_shared_from_this<Conn> {
public:
    // Pending output above which a writer off the I/O threads waits for the
    // peer to drain it.
    static constexpr size_t kMaxPending = 4 << 20;
    // How long such a writer waits before it gives the connection up: a peer
    // that reads nothing for this long is closed, so that it cannot hold up
    // the worker (and every client on it) that delivers to it.
    static constexpr auto kMaxWriteStall = std::chrono::seconds(5);

    Conn() = default;
    virtual ~Conn() = default;

    // The room allocated with this connection (MakeConn), or null.
    void* Room() { return roomOffset_ ? reinterpret_cast<char*>(this) + roomOffset_ : nullptr; }

    // The executor of the one-thread context the connection belongs to.
    virtual const Executor& executor() const = 0;
    // Peer address as host:port.
    virtual const std::string& RemoteAddr() const = 0;
    // Local address as host:port.
    virtual std::string LocalAddr() const = 0;
    // Name of the transport kind, for debug logs.
    virtual std::string_view Kind() const = 0;

    // Waits for data and reads what is available, then calls the target. An
    // idle connection holds no read buffer: plain TCP reads into a
    // per-thread buffer once the socket is readable. Call on the executor, one
    // read at a time. The target keeps the connection alive until the read
    // completes (a session lives in its connection's room).
    void Read(std::shared_ptr<ReadTarget> target);

    // Bounds the next reads: a read still waiting after `timeout` fails with
    // an i/o timeout. Zero clears it. Deadlines are checked by one sweeper
    // for all connections, every 100 ms, so an idle connection holds no timer.
    void SetReadDeadline(std::chrono::steady_clock::duration timeout);
    // The owner lists this connection for the sweeper itself (a
    // DeadlineSweeper source): it is not added to the sweeper's own list.
    // Call on the executor, or before the first read.
    void DeadlinesListed() { deadlineRegistered_ = true; }

    // Queues one whole packet. Fails with "writing to <peer>: the connection is closed"
    // once the connection is closed. Off the I/O threads, waits while more
    // than kMaxPending bytes are pending, at most kMaxWriteStall; then the
    // connection is closed and the write fails with an i/o timeout. On an
    // I/O thread it never waits: inside a WriteBatch the connection is
    // noted as stalled instead, and the write is left to the batch.
    Error Send(std::string_view bytes) { return Send(bytes, std::string_view::npos, 0); }
    // The same, writing `id` big-endian at `idOffset` of the queued copy
    // (a PUBLISH encoded once and sent to many, each with its own packet id).
    Error Send(std::string_view bytes, size_t idOffset, uint16_t id);

    // Calls `done` once at most kMaxPending bytes are pending or the
    // connection is closed; a peer that drains nothing for kMaxWriteStall
    // is closed. `done` may run at once, on the caller's thread, or later on
    // any thread.
    void WhenDrained(std::function<void()> done);

    // Closes the connection: reads fail at once; queued output is still
    // written, then the socket is closed. Safe to call more than once.
    void Close();
    bool Closed() const { return closed_.load(std::memory_order_acquire); }
    // What a read gets once the connection has been closed.
    Error ClosedReadError() const;

    // Marks the connection closed and drops the read in progress and the
    // drain waits without running them. Only with the I/O threads stopped.
    void Abandon();

    // Called once the client's read loop has ended.
    virtual void ReadLoopEnded() {}

    // Called by the sweeper, on the executor, when the deadline may have passed.
    void checkDeadline();
    int64_t deadline() const { return deadline_.load(std::memory_order_relaxed); }

protected:
    // Waits for data and reads what is available; calls completeRead on the executor.
    virtual void readSome() = 0;
    void completeRead(boost::system::error_code ec, std::span<const uint8_t> data);
    // Ends the read in progress with an error of the transport's own.
    void failRead(Error err);
    static std::span<uint8_t> ScratchBuffer();

    virtual void asyncWrite(std::string_view data, std::function<void(boost::system::error_code)> done) = 0;
    // Writes what the socket takes now without waiting, from any thread;
    // false when the transport cannot (the write then goes through the
    // executor). Called with the output lock held and no write in flight.
    virtual bool writeNow(std::string_view data, size_t& written, boost::system::error_code& ec) {
        (void)data, (void)written, (void)ec;
        return false;
    }
    virtual void cancelReads() = 0;
    virtual void closeTransport() = 0;

    // Bytes the transport writes in front of every packet (a WebSocket frame
    // header; none for a byte stream), into `out`; returns how many.
    static constexpr size_t kMaxPacketPrefix = 10;
    virtual size_t packetPrefix(size_t packetLen, uint8_t* out) const {
        (void)packetLen, (void)out;
        return 0;
    }
    // Queues the transport's own bytes as they are, with Send's rules.
    Error sendRaw(std::string_view bytes);

private:
    friend class WriteBatch;
    template <class T>
    friend class RoomAllocator;
    Error enqueue(std::string_view prefix, std::string_view bytes, size_t idOffset, uint16_t id);
    void startWrite();  // on the executor
    void onWritten(boost::system::error_code ec);
    void flushNow();  // from a WriteBatch; a write is marked active
    // Takes the drain waiters once the output is below the limit.
    std::vector<std::function<void()>> drainedLocked() REQUIRES(outMu_);
    void armDrainTimer();

    // Small fields side by side: there is one of these per connection.
    util::SmallMutex outMu_;
    int waitingWriters_ GUARDED_BY(outMu_) = 0;
    std::shared_ptr<ReadTarget> readTarget_;  // executor only: the read in progress
    std::atomic<int64_t> deadline_{0};        // steady-clock ns; 0 = none
    // Output buffers, taken when output is queued and given back once it
    // has left, so that an idle connection holds none.
    using Buffer = std::unique_ptr<std::string>;
    static Buffer takeBuffer();
    static void giveBuffer(Buffer& b);  // b is null after
    size_t pendingSize() const REQUIRES(outMu_) { return pending_ ? pending_->size() : 0; }
    Buffer pending_ GUARDED_BY(outMu_);
    Buffer writing_;  // owned by the write in flight
    // Waits for the output to drain, made by the first WhenDrained: most
    // connections never have a writer wait for them.
    struct DrainWait {
        std::vector<std::function<void()>> waiters;
        std::chrono::steady_clock::time_point since{};
        bool timerArmed = false;
    };
    std::unique_ptr<DrainWait> drain_ GUARDED_BY(outMu_);
    bool writeActive_ GUARDED_BY(outMu_) = false;
    bool closeAfterWrite_ GUARDED_BY(outMu_) = false;
    std::atomic<bool> closed_{false};
    bool deadlineRegistered_ = false;  // executor only
    bool timedOut_ = false;            // executor only
    bool transportClosed_ = false;     // executor only
    uint16_t roomOffset_ = 0;          // from this object to its room; 0 = none
};

// The room of every connection made with one (MakeConn): one description
// per process, set by the first such connection, so that no connection
// carries a pointer to it.
const ConnRoom& ProcessRoom();
void SetProcessRoom(const ConnRoom* room);  // throws if another one is set

// Allocates a connection, its control block and its room in one block:
// std::allocate_shared with this allocator.
template <class T>
class RoomAllocator {
public:
    using value_type = T;
    RoomAllocator() noexcept = default;
    template <class U>
    RoomAllocator(const RoomAllocator<U>&) noexcept {}

    // The control block with the connection in it, then the room: the
    // connection ends inside the control block, so the room (aligned after
    // it) starts at most at the control block's end, aligned.
    T* allocate(size_t n) { return static_cast<T*>(::operator new(alignUp(n * sizeof(T)) + ProcessRoom().size)); }
    void deallocate(T* p, size_t) noexcept { ::operator delete(p); }

    template <class C, class... A>
    void construct(C* p, A&&... args) {
        ::new (static_cast<void*>(p)) C(std::forward<A>(args)...);
        Conn* base = p;
        const auto off = roomOf(p) - reinterpret_cast<char*>(base);
        static_assert(sizeof(C) + kAlign < UINT16_MAX);
        base->roomOffset_ = static_cast<uint16_t>(off);
    }
    template <class C>
    void destroy(C* p) noexcept {
        if (auto release = ProcessRoom().release) release(roomOf(p));
        p->~C();
    }

    template <class U>
    bool operator==(const RoomAllocator<U>&) const noexcept {
        return true;
    }

private:
    // What operator new aligns to.
    static constexpr size_t kAlign = __STDCPP_DEFAULT_NEW_ALIGNMENT__;
    static constexpr size_t alignUp(size_t n) { return (n + kAlign - 1) & ~(kAlign - 1); }
    // Just past the object, aligned; inside the block, whatever the layout
    // of the control block around the object.
    template <class C>
    static char* roomOf(C* p) {
        return reinterpret_cast<char*>(alignUp(reinterpret_cast<uintptr_t>(p) + sizeof(C)));
    }
};

// Makes a connection of type C with `room` allocated with it (none when null).
template <class C, class... A>
std::shared_ptr<C> MakeConn(const ConnRoom* room, A&&... args) {
    if (!room || room->size == 0) return std::make_shared<C>(std::forward<A>(args)...);
    SetProcessRoom(room);
    return std::allocate_shared<C>(RoomAllocator<C>(), std::forward<A>(args)...);
}

class TcpConn : public Conn {
public:
    explicit TcpConn(Socket sock);
    const Executor& executor() const override { return const_cast<Socket&>(sock_).get_executor(); }
    const std::string& RemoteAddr() const override { return remote_; }
    std::string LocalAddr() const override;
    std::string_view Kind() const override { return "tcp"; }

protected:
    // What one read of the socket got (writable: a framing layer may rewrite
    // it in place), on the executor; passes it on as it is.
    virtual void received(boost::system::error_code ec, std::span<uint8_t> data) { completeRead(ec, data); }
    void readSome() override;

private:
    void asyncWrite(std::string_view data, std::function<void(boost::system::error_code)> done) override;
    bool writeNow(std::string_view data, size_t& written, boost::system::error_code& ec) override;
    void cancelReads() override;
    void closeTransport() override;

    Socket sock_;
    std::string remote_;
};

// host:port text of an endpoint; IPv4-mapped IPv6 addresses print as IPv4.
std::string EndpointText(const asio::ip::tcp::endpoint& ep);
// Puts an accepted socket into non-blocking mode and gives its peer's
// address as EndpointText writes it ("unknown" when not known).
std::string PrepareAccepted(Socket& sock);
// The socket's own address, the same way.
std::string LocalText(const Socket& sock);
// The host part of a host:port text.
std::string HostOf(std::string_view addr);
// The same, as a view into addr.
std::string_view HostPart(std::string_view addr);

}  // namespace quro::net
