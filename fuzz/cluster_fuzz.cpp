// libFuzzer target for what other broker nodes send: the input is read as
// a message envelope and as a subject. An envelope that decodes encodes
// back to the same bytes; a subject that gives a topic is the subject of
// that topic (the one spelling TopicSubject makes).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cluster/envelope.hpp"
#include "cluster/subject.hpp"

using namespace quro;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    if (auto e = cluster::DecodeEnvelope(in)) {
        auto back = cluster::EncodeEnvelope(*e);
        if (!back || *back != in) std::abort();
    }
    if (auto topic = cluster::SubjectTopic(in)) {
        if (cluster::TopicSubject(*topic) != in) std::abort();
    }
    return 0;
}
