// One connection from accept to the end of its read loop: the CONNECT
// handshake, then the client's read loop. A state machine driven by the
// connection's read completions on its strand, so that an idle connection
// holds one pending wait and no buffer or coroutine frame.
#pragma once

#include <memory>
#include <optional>

#include "broker/broker.hpp"

namespace quro::broker {

class Session final : public ReadTarget, public std::enable_shared_from_this<Session> {
public:
    Session(Broker& b, std::shared_ptr<Conn> conn);
    void Start();
    void OnRead(const Error& err, std::span<const uint8_t> data) override;

private:
    void onHandshakeData(const Error& err, std::span<const uint8_t> data);
    void onConnect(mqtt::Connect c);
    void onAccepted(std::shared_ptr<Client> client);

    // The read loop: hands decoded packets to the client's lane, waits for
    // room when the lane is full, and reads again.
    void readLoop();
    void onData(const Error& err, std::span<const uint8_t> data);
    bool onPacket(mqtt::Packet&& p);
    // Queues `blocked_`; false when the lane is full (the loop resumes when it has room).
    bool flushBlocked();
    void end();

    Broker& b_;
    std::shared_ptr<Conn> conn_;
    std::shared_ptr<Client> client_;
    mqtt::Decoder dec_;
    std::optional<WorkerPool::Task> blocked_;  // a task waiting for room in the lane
    bool stop_ = false;                         // a DISCONNECT was read
    bool ending_ = false;                       // the loop's last work item is queued or waiting
    bool waitingSpace_ = false;                 // a wake-up for room in the lane is registered
    bool reading_ = false;                      // a read is outstanding
    std::string pendingCid_;                    // the CONNECT's client id until accepted
};

}  // namespace quro::broker
