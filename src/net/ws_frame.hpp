// WebSocket framing (RFC 6455) for MQTT over WebSocket, after the upgrade:
// the server side only. Output is one unmasked binary frame per packet, its
// header written straight into the connection's output in front of the
// packet; input is unmasked in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "util/result.hpp"

namespace quro::net {

// The largest header WsFrameHeader writes.
constexpr size_t kWsMaxHeader = 10;

// Writes the header of a final, unmasked binary frame of `payloadLen` bytes
// into out (room for kWsMaxHeader) and returns its length.
size_t WsFrameHeader(size_t payloadLen, uint8_t* out);

// Reads a client's frames. Data frames (binary, text and their
// continuations) make one byte stream; a ping is answered with a pong, a
// close with a close, and every frame must be masked, as a client's must.
class WsDeframer {
public:
    struct Result {
        size_t data = 0;      // stream bytes, moved to the front of the input
        std::string reply;    // frames to send back (pongs, the close reply)
        bool closed = false;  // a close frame arrived: nothing after it counts
        Error err;            // a protocol error: the connection must end
    };

    // Consumes one read's bytes, rewriting them in place: the unmasked
    // payload of data frames ends up at the front, headers and control
    // frames gone. A frame may span any number of reads.
    Result Feed(std::span<uint8_t> in);

private:
    bool headerDone(Result& r);
    void control(Result& r);

    uint8_t hdr_[14] = {};
    size_t hdrLen_ = 0;
    uint64_t left_ = 0;  // payload bytes of the current frame still to come
    uint8_t mask_[4] = {};
    size_t maskPos_ = 0;
    bool inFrame_ = false;
    uint8_t opcode_ = 0;
    std::string ctl_;  // payload of the control frame being read
    bool closed_ = false;
    bool failed_ = false;
};

}  // namespace quro::net
