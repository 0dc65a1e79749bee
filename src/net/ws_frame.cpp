/*
 * Writes headers for outgoing binary frames and decodes the client's frames as a state machine.
 * Feed gathers header bytes until headerDone accepts them, then unmasks the payload, packing data
 * at the front of the input and collecting control payloads for control to answer. The state
 * between calls lives in the object, so each stream needs its own deframer, fed in arrival order.
 * A close or a protocol error is final.
 */
#include "net/ws_frame.hpp"

#include <algorithm>
#include <cstring>

namespace quro::net {
namespace {

// Opcodes from 0x8 up are control frames and those below carry data; the comparisons with 0x8 rely
// on this split.
constexpr uint8_t kContinuation = 0x0, kText = 0x1, kBinary = 0x2, kClose = 0x8, kPing = 0x9, kPong = 0xA;

// A control frame to send back: final, unmasked, at most 125 bytes.
void appendControl(std::string& out, uint8_t opcode, std::string_view payload) {
    out.push_back(static_cast<char>(0x80 | opcode));
    // The size fits the plain length byte because headerDone refuses control frames above 125
    // bytes; 126 or 127 would announce an extended length.
    out.push_back(static_cast<char>(payload.size()));
    out.append(payload);
}

Error protocolError(const char* what) { return MakeError(std::string("websocket: ") + what); }

}  // namespace

// Uses the shortest length form that fits: 300 bytes give 0x82, 126, 0x01, 0x2C, a header of 4
// bytes.
size_t WsFrameHeader(size_t payloadLen, uint8_t* out) {
    out[0] = 0x80 | kBinary;
    if (payloadLen < 126) {
        out[1] = static_cast<uint8_t>(payloadLen);
        return 2;
    }
    if (payloadLen <= 0xFFFF) {
        out[1] = 126;
        out[2] = static_cast<uint8_t>(payloadLen >> 8);
        out[3] = static_cast<uint8_t>(payloadLen);
        return 4;
    }
    out[1] = 127;
    // Big-endian, highest byte first; the 64-bit cast keeps the shift by 56 defined where size_t
    // is narrower.
    for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<uint8_t>(static_cast<uint64_t>(payloadLen) >> (56 - 8 * i));
    return 10;
}

WsDeframer::Result WsDeframer::Feed(std::span<uint8_t> in) {
    Result r;
    if (closed_ || failed_) {
        r.closed = closed_;
        if (failed_) r.err = protocolError("the stream failed before");
        return r;
    }
    uint8_t* p = in.data();
    const size_t n = in.size();
    size_t i = 0;
    while (i < n) {
        if (!inFrame_) {
            // hdr_ cannot overflow: the longest header is 2 + 8 + 4 = 14 bytes, and headerDone
            // resets hdrLen_ once it is whole.
            hdr_[hdrLen_++] = p[i++];
            if (!headerDone(r)) {
                if (r.err) return r;
                continue;
            }
            if (r.err || r.closed) return r;
            continue;
        }
        const size_t k = static_cast<size_t>(std::min<uint64_t>(left_, n - i));
        uint8_t* src = p + i;
        for (size_t j = 0; j < k; ++j) src[j] ^= mask_[(maskPos_ + j) & 3];
        // The mask position survives between reads: if a read ends 5 bytes into a payload, the
        // next one starts with mask_[1].
        maskPos_ = (maskPos_ + k) & 3;
        if (opcode_ < 0x8) {
            // r.data never exceeds i, so packing cannot overwrite unread input. The ranges may
            // overlap, as with 10 payload bytes moved down over a 6-byte header, hence memmove.
            if (r.data != i) std::memmove(p + r.data, src, k);  // the data only ever moves forward
            r.data += k;
        } else {
            ctl_.append(reinterpret_cast<const char*>(src), k);
        }
        i += k;
        left_ -= k;
        if (left_ == 0) {
            inFrame_ = false;
            if (opcode_ >= 0x8) {
                control(r);
                // Bytes behind the close frame are dropped, but data unpacked before it still
                // counts in r.data.
                if (r.closed) return r;
            }
        }
    }
    return r;
}

// Called with each header byte; true once the header is whole and the frame
// begun (or, for an empty control frame, already handled).
bool WsDeframer::headerDone(Result& r) {
    if (hdrLen_ < 2) return false;
    const size_t extLen = (hdr_[1] & 0x7F) == 126 ? 2 : (hdr_[1] & 0x7F) == 127 ? 8 : 0;
    // Two fixed bytes, the extended length and the 4-byte mask: a second byte of 0xFE gives 126,
    // so 2 + 2 + 4 = 8.
    const size_t need = 2 + extLen + 4;
    if (hdrLen_ == 2) {
        // What can be refused from the first two bytes is refused at once.
        const uint8_t op = hdr_[0] & 0x0F;
        const char* bad = nullptr;
        if (hdr_[0] & 0x70)
            bad = "reserved bits set";
        else if ((hdr_[1] & 0x80) == 0)
            bad = "a client frame is not masked";
        else if (op >= 0x8 && op != kClose && op != kPing && op != kPong)
            bad = "unknown control opcode";
        else if (op < 0x8 && op != kContinuation && op != kText && op != kBinary)
            bad = "unknown data opcode";
        else if (op >= 0x8 && ((hdr_[0] & 0x80) == 0 || (hdr_[1] & 0x7F) > 125))
            bad = "fragmented or oversized control frame";
        if (bad) {
            failed_ = true;
            r.err = protocolError(bad);
            appendControl(r.reply, kClose, std::string_view("\x03\xea", 2));  // 1002: protocol error
            return false;
        }
    }
    if (hdrLen_ < need) return false;
    uint64_t len = hdr_[1] & 0x7F;
    if (extLen > 0) {
        len = 0;
        for (size_t k = 0; k < extLen; ++k) len = (len << 8) | hdr_[2 + k];
        // A 64-bit length must have its top bit clear.
        if (len >> 63) {
            failed_ = true;
            r.err = protocolError("frame length out of range");
            appendControl(r.reply, kClose, std::string_view("\x03\xea", 2));
            return false;
        }
    }
    std::memcpy(mask_, hdr_ + 2 + extLen, 4);
    maskPos_ = 0;
    opcode_ = hdr_[0] & 0x0F;
    left_ = len;
    hdrLen_ = 0;
    // An empty frame has no payload step, so the next byte starts a new header; an empty control
    // frame is therefore answered below.
    inFrame_ = len > 0;
    if (opcode_ >= 0x8) {
        ctl_.clear();
        if (len == 0) control(r);
    }
    return true;
}

void WsDeframer::control(Result& r) {
    switch (opcode_) {
        case kPing:
            appendControl(r.reply, kPong, ctl_);
            break;
        case kClose:
            // The reply carries the status code the peer sent, if any.
            appendControl(r.reply, kClose, std::string_view(ctl_).substr(0, ctl_.size() >= 2 ? 2 : 0));
            closed_ = true;
            r.closed = true;
            break;
        default:  // a pong: nothing to do
            break;
    }
    ctl_.clear();
}

}  // namespace quro::net
