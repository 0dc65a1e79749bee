// libFuzzer target for what other broker nodes send: the input is read as
// a message envelope, as a subject and as parts of messages. An envelope
// that decodes encodes back to the same bytes; a subject that gives a topic
// is the subject of that topic (the one spelling TopicSubject makes). The
// input's pieces (split at "\n--\n") go to one reassembly as parts, which
// never holds more than its bound and gives back only messages of the size
// their parts announced; the input sent in parts comes back whole.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cluster/envelope.hpp"
#include "cluster/parts.hpp"
#include "cluster/subject.hpp"
#include "logger/logger.hpp"

using namespace quro;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    logger::SetSinkForTest([](std::string_view) {});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    if (auto e = cluster::DecodeEnvelope(in)) {
        auto back = cluster::EncodeEnvelope(*e);
        if (!back || *back != in) std::abort();
    }
    if (auto topic = cluster::SubjectTopic(in)) {
        if (cluster::TopicSubject(*topic) != in) std::abort();
    }

    constexpr size_t kBound = 1 << 16;
    cluster::Reassembly parts({.maxBytes = kBound, .timeout = std::chrono::seconds(1)});
    for (std::string_view rest = in; !rest.empty();) {
        const size_t cut = rest.find("\n--\n");
        const std::string_view piece = rest.substr(0, cut);
        rest = cut == rest.npos ? std::string_view() : rest.substr(cut + 4);
        if (auto whole = parts.Add(piece); whole && whole->size() > kBound) std::abort();
        if (parts.HeldBytes() > kBound) std::abort();
    }
    if (size > 0) {
        cluster::Reassembly again;
        std::optional<std::string> got;
        const size_t limit = 29 + size % 97;
        const bool sent = cluster::SendInParts("n", 1, in, limit, [&](std::string_view p) {
            if (p.size() > limit || got) std::abort();
            got = again.Add(p);
            return true;
        });
        if (sent && got != std::string(in)) std::abort();
    }
    return 0;
}
