// One connection from accept to the end of its read loop: the CONNECT
// handshake, then the client's read loop. A state machine driven by the
// connection's read completions on its executor, so that an idle connection
// holds one pending wait and no buffer or coroutine frame.
#pragma once

#include <memory>
#include <optional>

#include "broker/broker.hpp"

namespace quro::broker {

class Session final : public ReadTarget {
public:
    // Made in the connection's room (MakeSession), never on its own.
    Session(Broker& b, Conn& conn);
    ~Session() override;
    // References to a session are references to its connection.
    std::shared_ptr<Session> shared_from_this() { return {conn_->shared_from_this(), this}; }
    void Start();
    // Lets go of everything that keeps this session and its connection
    // alive through each other (the read in progress, waits for drained
    // output). Only for tearing the broker down, with its threads stopped.
    void Abandon();
    void OnRead(const Error& err, std::span<const uint8_t> data) override;

private:
    void onHandshakeData(const Error& err, std::span<const uint8_t> data);
    void onConnect(mqtt::Connect c);
    void onAccepted(std::shared_ptr<Client> client);

    // The read loop: handles decoded packets here or hands them to the
    // client's lane, waits for room in the lane or for stalled peers to
    // drain, and reads again.
    void readLoop();
    void onData(const Error& err, std::span<const uint8_t> data);
    bool onPacket(mqtt::Packet&& p);
    // Queues the blocked task; false when the lane is full (the loop resumes when it has room).
    bool flushBlocked();
    // A read error, a closed connection or a broken packet: the loop ends
    // after one last work item that tears the client down.
    void endWithDisconnect();
    void end();
    // Runs f with one write batch; a stall noted in it pauses the loop
    // until the stalled peers drain.
    template <class F>
    void runBatch(F&& f);
    void waitDrain(std::vector<std::shared_ptr<Conn>> stalled);

    Broker& b_;
    Conn* const conn_;
    Client* client_ = nullptr;  // once the CONNECT is accepted; in the same room
    mqtt::Decoder dec_;
    // Where the read loop stands. Everything runs on the connection's
    // executor, one step at a time, so the state needs no lock.
    enum class State : uint8_t {
        Running,            // handling what was read; nothing outstanding
        Reading,            // a read is outstanding
        WaitingLane,        // the blocked task waits for room in the lane; the wake-up is registered
        StallNoted,         // a peer written to has too much output pending: wait once the batch is out
        WaitingDrain,       // paused until the stalled peers drain; the wake-up is registered
        Ending,             // a DISCONNECT or an error: the loop's last work item is queued or waiting
        EndingWaitingLane,  // Ending, and that item waits for room in the lane
    };
    bool waiting() const {
        return state_ == State::WaitingLane || state_ == State::StallNoted || state_ == State::WaitingDrain ||
               state_ == State::EndingWaitingLane;
    }
    bool ending() const { return state_ == State::Ending || state_ == State::EndingWaitingLane; }

    // A task waiting for room in the lane (during the handshake, with the
    // CONNECT's client id, its lane's key). Made on first use and let go
    // while the loop waits for data: an idle session holds none.
    struct Blocked {
        WorkerPool::Task task;
        std::string cid;
    };
    Blocked& blocked() {
        if (!blocked_) blocked_ = std::make_unique<Blocked>();
        return *blocked_;
    }
    bool hasBlocked() const { return blocked_ && blocked_->task; }
    std::unique_ptr<Blocked> blocked_;
    // Small fields side by side: there is one of these per connection.
    State state_ = State::Running;
    bool blockedHere_ = false;    // the blocked task runs on this thread instead (PrecheckNow answered)
    const bool inline_;           // packets are handled here, not on a lane
    const bool inlineHandshake_;  // and so is the CONNECT
    bool clientMade_ = false;     // the client record is made in the room (set by MakeClient)
    // The broker's list of live sessions.
    Session* prev_ = nullptr;
    Session* next_ = nullptr;
    friend class SessionList;
    friend class Client;
    friend std::shared_ptr<Client> MakeClient(Broker* b, Conn& conn, info inf);
};

// Room for the session and the client record of every connection
// (Handoff::room): a connection with everything kept for it is one
// allocation.
const net::ConnRoom* SessionRoom();
// Makes the session of a new connection in its room, as soon as the
// connection is taken over (its room's release destroys the session).
std::shared_ptr<Session> MakeSession(Broker& b, Conn& conn);
// Makes the client record of an accepted CONNECT in its connection's room;
// once per connection.
std::shared_ptr<Client> MakeClient(Broker* b, Conn& conn, info inf);

// The live sessions, linked through themselves, so that a broker torn down
// can break the references by which sessions and connections keep each
// other alive, and so that the deadline sweeper finds their connections
// here rather than in a list of its own.
class SessionList {
public:
    void Add(Session* s);
    void Remove(Session* s);
    // Adds the connections whose read deadline has passed at `now`.
    void Due(int64_t now, std::vector<std::shared_ptr<Conn>>& due);
    // With the threads stopped: abandons every live session, so that they
    // go with the contexts.
    void AbandonAll();

private:
    util::Mutex mu_;
    Session* head_ GUARDED_BY(mu_) = nullptr;
};

}  // namespace quro::broker
