// Acknowledgements of inbound QoS 1/2 publications, in arrival order, some
// of them held until the store writer has committed their rows.
#include "broker/broker.hpp"
#include "mqtt/encoder.hpp"

namespace quro::broker {

namespace lg = quro::logger;

AckSlot& AckSlot::operator=(AckSlot&& o) noexcept {
    if (this != &o) {
        if (c_) c_->SetAck(seq_, std::nullopt);
        c_ = std::move(o.c_);
        seq_ = o.seq_;
    }
    return *this;
}

AckSlot::~AckSlot() {
    if (c_) c_->SetAck(seq_, std::nullopt);
}

Error AckSlot::Write(Client& c, const mqtt::Packet& ack) {
    if (!c_) return c.WriteAck(ack);
    auto held = std::move(c_);
    held->SetAck(seq_, ack);
    return {};
}

Error Client::WriteAck(const mqtt::Packet& ack) {
    Flows& f = flows();
    {
        util::LockGuard lk(f.ackMu);
        if (!f.acks.empty() || f.ackFlushing) {
            f.acks.push_back({true, true, ack});
            flushAcks(f);
            return {};
        }
    }
    // Nothing earlier waits, and only this client's own thread adds to the
    // queue: this one may go at once.
    return writeNow(ack);
}

AckSlot Client::HoldAck() {
    Flows& f = flows();
    util::LockGuard lk(f.ackMu);
    f.acks.emplace_back();
    return AckSlot(shared_from_this(), f.ackHead + f.acks.size() - 1);
}

void Client::AckCommitted(uint64_t seq) {
    Flows& f = flows();
    util::LockGuard lk(f.ackMu);
    if (seq < f.ackHead || seq - f.ackHead >= f.acks.size()) return;
    f.acks[seq - f.ackHead].committed = true;
    flushAcks(f);
}

void Client::SetAck(uint64_t seq, std::optional<mqtt::Packet> ack) {
    Flows& f = flows();
    util::LockGuard lk(f.ackMu);
    if (seq < f.ackHead || seq - f.ackHead >= f.acks.size()) return;
    auto& h = f.acks[seq - f.ackHead];
    h.decided = true;
    h.ack = std::move(ack);
    flushAcks(f);
}

void Client::flushAcks(Flows& f) {
    if (f.ackFlushing) return;  // the thread sending now takes these too
    f.ackFlushing = true;
    std::vector<mqtt::Packet> ready;
    for (;;) {
        while (!f.acks.empty() && f.acks.front().committed && f.acks.front().decided) {
            if (f.acks.front().ack) ready.push_back(std::move(*f.acks.front().ack));
            f.acks.pop_front();
            ++f.ackHead;
        }
        if (ready.empty()) break;
        f.ackMu.unlock();
        {
            // Possibly the store writer's thread: it never waits on a slow reader.
            NoDrainWait noWait;
            auto conn = CurrentConn();
            for (const auto& ack : ready) {
                if (!conn) break;  // closed meanwhile: nobody to acknowledge
                mqtt::Bytes buf;
                mqtt::Encode(ack, buf);
                if (Error err = conn->Send(buf)) {
                    const bool puback = std::holds_alternative<mqtt::Puback>(ack);
                    broker->log().Error(puback ? "发送 PUBACK 错误" : "发送 PUBREC 错误",
                                        {lg::Err(err.text()), lg::String("ClientID", info.clientID)});
                }
            }
        }
        ready.clear();
        f.ackMu.lock();
    }
    f.ackFlushing = false;
}

}  // namespace quro::broker
