#include "mqtt/validate.hpp"

namespace quro::mqtt {

uint8_t ValidateConnect(const Connect& c) {
    if (c.passwordFlag && !c.usernameFlag) return kConnRefusedBadUsernameOrPassword;
    if (c.reservedBit) return kConnErrRefused;
    if ((c.protocolName == "MQIsdp" && c.protocolLevel != 3) || (c.protocolName == "MQTT" && c.protocolLevel != 4))
        return kConnRefusedProtocolVersion;
    if (c.protocolName != "MQTT" && c.protocolName != "MQIsdp") return kConnErrRefused;
    if (c.clientId.size() > 65535 || c.username.size() > 65535 || c.password.size() > 65535) return kConnErrRefused;
    if (c.clientId.empty() && !c.cleanSession) return kConnRefusedIdentifierRejected;
    return kConnAccepted;
}

bool ValidUTF8NoNul(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const size_t n = s.size();
    size_t i = 0;
    while (i < n) {
        unsigned char c = p[i];
        if (c < 0x80) {
            if (c == 0) return false;
            ++i;
            continue;
        }
        size_t len;
        uint32_t cp;
        if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (n - i < len) return false;
        for (size_t k = 1; k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000)) return false;
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

bool ValidTopicName(std::string_view s) {
    return !s.empty() && s.find_first_of("+#") == std::string_view::npos && ValidUTF8NoNul(s);
}

bool validatePacketFields(const Packet& p) {
    if (auto pub = std::get_if<PublishPtr>(&p)) {
        const std::string& t = (*pub)->topic;
        return t.find_first_of("+#") == std::string::npos && ValidUTF8NoNul(t);
    }
    if (auto sub = std::get_if<Subscribe>(&p)) {
        for (const auto& t : sub->topics)
            if (!ValidUTF8NoNul(t)) return false;
        return true;
    }
    if (auto uns = std::get_if<Unsubscribe>(&p)) {
        for (const auto& t : uns->topics)
            if (!ValidUTF8NoNul(t)) return false;
        return true;
    }
    return true;
}

}  // namespace quro::mqtt
