/*
 * Judges decoded packets without changing them: a CONNECT is reduced to a return code, where the
 * first failing check decides, and topics and filters to a yes or no.
 */
#include "mqtt/validate.hpp"

namespace quro::mqtt {

uint8_t ValidateConnect(const Connect& c) {
    if (c.passwordFlag && !c.usernameFlag) return kConnRefusedBadUsernameOrPassword;
    if (c.reservedBit) return kConnErrRefused;
    // "MQTT" at level 3 gives code 1; an unknown name such as "MQTX" passes here at any level and
    // gets 255 from the next check.
    if ((c.protocolName == "MQIsdp" && c.protocolLevel != 3) || (c.protocolName == "MQTT" && c.protocolLevel != 4))
        return kConnRefusedProtocolVersion;
    if (c.protocolName != "MQTT" && c.protocolName != "MQIsdp") return kConnErrRefused;
    if (c.clientId.size() > 65535 || c.username.size() > 65535 || c.password.size() > 65535) return kConnErrRefused;
    if (c.clientId.empty() && !c.cleanSession) return kConnRefusedIdentifierRejected;
    return kConnAccepted;
}

bool ValidTopicName(std::string_view s) {
    return !s.empty() && s.find_first_of("+#") == std::string_view::npos && ValidUTF8NoNul(s);
}

bool validatePacketFields(const Packet& p) {
    if (auto pub = std::get_if<PublishPtr>(&p)) {
        const std::string& t = (*pub)->topic;
        // Unlike in ValidTopicName, a topic is not refused for being empty.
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
