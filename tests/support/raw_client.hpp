// A blocking MQTT client over a raw socket for tests: sends encoded packets,
// reads decoded ones with a timeout.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "mqtt/decoder.hpp"
#include "mqtt/encoder.hpp"

namespace quro::test_support {

// Sets no port before bind, so the kernel picks an unused one, and getsockname reads the choice
// back in network byte order. The socket is closed before returning, so the caller can bind the
// port itself.
inline uint16_t FreePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

class RawClient {
public:
    // Tries to connect every 20 ms until `wait` has passed, so a test may start its broker and
    // client together. The deadline is checked after a failed attempt, so even a zero `wait` gets
    // one try.
    explicit RawClient(uint16_t port, std::chrono::milliseconds wait = std::chrono::seconds(5)) {
        auto deadline = std::chrono::steady_clock::now() + wait;
        for (;;) {
            // Each attempt gets a fresh socket, because the state of a socket after a failed
            // connect is unspecified.
            fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(port);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) break;
            ::close(fd_);
            fd_ = -1;
            if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("connect failed");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // Without this, small packets could be held back until earlier data is acknowledged, which
        // would distort the timing of tests.
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~RawClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    // The object owns its descriptor; a copy would close it a second time.
    RawClient(const RawClient&) = delete;

    // Loops because send may accept only part of the data. An error ends the call silently;
    // MSG_NOSIGNAL turns a write to a closed peer into such an error instead of a SIGPIPE that
    // would kill the test process.
    void SendBytes(std::string_view b) {
        size_t off = 0;
        while (off < b.size()) {
            ssize_t n = ::send(fd_, b.data() + off, b.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return;
            off += static_cast<size_t>(n);
        }
    }
    void Send(const mqtt::Packet& p) { SendBytes(mqtt::Encode(p)); }

    // The next packet, or nothing when none arrives in time or the peer closed.
    std::optional<mqtt::Packet> Read(std::chrono::milliseconds timeout = std::chrono::seconds(3)) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            // Queued packets come before the closed check, so those decoded before the peer hung
            // up are still delivered.
            if (!queue_.empty()) {
                auto p = std::move(queue_.front());
                queue_.pop_front();
                return p;
            }
            if (closed_) return std::nullopt;
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd pfd{fd_, POLLIN, 0};
            // A timeout or an interrupted poll goes round again, where the deadline check decides.
            if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[65536];
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) {
                closed_ = true;
                continue;
            }
            // One recv can complete several packets; the callback queues them and the next pass
            // returns the first.
            auto err = dec_.Feed(std::span<const uint8_t>(reinterpret_cast<uint8_t*>(buf), static_cast<size_t>(n)),
                                 [&](mqtt::Packet&& p) {
                                     queue_.push_back(std::move(p));
                                     return true;
                                 });
            if (err) closed_ = true;
        }
    }

    // True when the peer closes the connection (reading and dropping packets) within the timeout.
    bool WaitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(3)) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            // Read gives nothing both on timeout and on close; closed_ tells them apart.
            if (!Read(left) && closed_) return true;
        }
        return closed_;
    }

    // CONNECT and expect CONNACK code 0.
    bool Connect(const std::string& id, uint16_t keepalive = 0, std::optional<mqtt::Publish> will = std::nullopt) {
        mqtt::Connect c;
        c.protocolName = "MQTT";
        c.protocolLevel = 4;
        c.cleanSession = true;
        c.keepalive = keepalive;
        c.clientId = id;
        if (will) {
            c.willFlag = true;
            c.willTopic = will->topic;
            c.willMessage = will->payload;
            c.willQos = will->qos;
            c.willRetain = will->retain;
        }
        Send(c);
        // The very next packet has to be the CONNACK; any other type counts as failure.
        auto p = Read();
        if (!p) return false;
        auto* ack = std::get_if<mqtt::Connack>(&*p);
        return ack && ack->returnCode == 0;
    }

    // Succeeds when the next packet is a SUBACK, whatever return codes it carries. A message
    // delivered ahead of it makes this false.
    bool Subscribe(const std::string& filter, uint8_t qos, uint16_t id = 1) {
        mqtt::Subscribe s;
        s.messageId = id;
        s.topics = {filter};
        s.qoss = {qos};
        Send(s);
        auto p = Read();
        return p && std::holds_alternative<mqtt::Suback>(*p);
    }

    // Does not wait for an acknowledgement; with QoS above 0 it turns up in a later Read.
    void Publish(const std::string& topic, const std::string& payload, uint8_t qos, uint16_t id = 0,
                 bool retain = false) {
        mqtt::Publish p;
        p.topic = topic;
        p.payload = payload;
        p.qos = qos;
        p.messageId = id;
        p.retain = retain;
        Send(mqtt::Packet(std::make_shared<mqtt::Publish>(p)));
    }

    // The next PUBLISH, skipping presence notices and acknowledgements.
    mqtt::PublishPtr ReadPublish(std::chrono::milliseconds timeout = std::chrono::seconds(3),
                                 bool skipPresence = true) {
        // One deadline covers the whole search, so a stream of skipped packets cannot extend it.
        // Skipped packets are dropped, not put back.
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return nullptr;
            auto p = Read(left);
            if (!p) return nullptr;
            if (auto* pub = std::get_if<mqtt::PublishPtr>(&*p)) {
                if (skipPresence && (*pub)->topic.rfind("$SYS/", 0) == 0) continue;
                return *pub;
            }
        }
    }

    int fd() const { return fd_; }

private:
    int fd_ = -1;
    // Set on end of stream, a receive error or undecodable input, and never cleared.
    bool closed_ = false;
    mqtt::Decoder dec_;
    std::deque<mqtt::Packet> queue_;
};

}  // namespace quro::test_support
