// CONNECT: the packet's checks, a client id of the broker's choice, the
// authenticator, CONNACK, registration (take-over of an older client with
// the same id), and the presence notice and bridge event of the arrival.
#include <random>

#include <openssl/rand.h>

#include "broker/handlers.hpp"
#include "broker/session.hpp"
#include "mqtt/encoder.hpp"
#include "mqtt/validate.hpp"

namespace quro::broker {

namespace lg = quro::logger;

namespace {

// A client id of the broker's choice: "auto-" and 16 random hexadecimal digits.
std::string newClientID() {
    unsigned char raw[8];
    if (RAND_bytes(raw, sizeof raw) != 1) {
        std::random_device rd;
        for (auto& r : raw) r = static_cast<unsigned char>(rd());
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string id = "auto-";
    for (unsigned char r : raw) {
        id += kHex[r >> 4];
        id += kHex[r & 0x0F];
    }
    return id;
}

}  // namespace

bool CheckConnect(Broker& b, Conn& conn, mqtt::Connect& c) {
    const auto& log = b.log();
    const std::string& addr = conn.RemoteAddr();
    log.Info("读取连接信息", {lg::String("clientID", c.clientId), lg::String("addr", addr)});

    auto refuse = [&](uint8_t code) {
        if (Error werr = conn.Send(mqtt::Encode(mqtt::Connack{false, code})))
            log.Error("发送 connack 错误",
                      {lg::Err(werr.text()), lg::String("clientID", c.clientId), lg::String("addr", addr)});
        conn.Close();
        return false;
    };
    if (uint8_t code = mqtt::ValidateConnect(c); code != mqtt::kConnAccepted) return refuse(code);
    // Strings must be well-formed UTF-8 without U+0000 [MQTT-1.5.3-1, MQTT-1.5.3-2];
    // a bad client id is an identifier the broker rejects [MQTT-3.1.3-9].
    if (!mqtt::ValidUTF8NoNul(c.clientId)) return refuse(mqtt::kConnRefusedIdentifierRejected);
    if (c.usernameFlag && !mqtt::ValidUTF8NoNul(c.username)) {
        log.Error("用户名格式错误，关闭连接", {lg::String("clientID", c.clientId), lg::String("addr", addr)});
        conn.Close();
        return false;
    }
    // A will topic is a topic name: not empty, no wildcards [MQTT-4.7.1-1, MQTT-4.7.3-1].
    if (c.willFlag && !mqtt::ValidTopicName(c.willTopic)) {
        log.Error("遗嘱主题格式错误，关闭连接", {lg::String("clientID", c.clientId), lg::String("addr", addr)});
        conn.Close();
        return false;
    }

    // A client that sent a zero-byte id (with clean session 1; without, it
    // was refused above) is given a unique one [MQTT-3.1.3-6]. It is the
    // client's id from here on: the authenticator's check, the registry,
    // the lane, the presence notices, the bridge and the logs all see it.
    if (c.clientId.empty()) c.clientId = newClientID();
    return true;
}

namespace {

// The client holds its id now: the bridge hears of the connection.
void connected(Broker& b, const Client& client) {
    plugin::bridge::Element e;
    e.ClientID = client.info.clientID;
    e.Username = client.info.username;
    e.Action = std::string(plugin::bridge::kConnect);
    e.Timestamp = UnixNow();
    b.PublishBridge(e);
}

// Another node took the id at the same moment and keeps it: to this
// client, a take-over right after it connected. It was never registered
// nor announced online, so no offline notice either.
void gaveWay(Client& client, Conn& conn) {
    client.PublishWill();
    conn.Close();
}

}  // namespace

std::shared_ptr<Client> AcceptConnect(Broker& b, Conn& conn, const mqtt::Connect& c, bool* pending,
                                      std::function<void(std::shared_ptr<Client>)> later) {
    const auto& log = b.log();
    auto connackFailed = [&](const Error& werr) {
        log.Error("发送 connack 错误",
                  {lg::Err(werr.text()), lg::String("clientID", c.clientId), lg::String("addr", conn.RemoteAddr())});
    };
    if (uint8_t code = b.CheckConnectAuth(c.clientId, c.username, c.password, conn.RemoteAddr());
        code != mqtt::kConnAccepted) {
        if (Error werr = conn.Send(mqtt::Encode(mqtt::Connack{false, code}))) connackFailed(werr);
        conn.Close();
        return nullptr;
    }
    if (Error werr = conn.Send(mqtt::Encode(mqtt::Connack{false, mqtt::kConnAccepted}))) {
        connackFailed(werr);
        conn.Close();
        return nullptr;
    }

    struct info inf;
    inf.clientID = c.clientId;
    inf.username = c.username;
    inf.keepalive = c.keepalive;
    inf.connectedAt = UnixNow();
    if (c.willFlag) {
        auto will = std::make_shared<mqtt::Publish>();
        will->qos = c.willQos;
        will->topic = c.willTopic;
        will->retain = c.willRetain;
        will->payload = c.willMessage;
        will->dup = c.dup;
        inf.willMsg = std::move(will);
    }
    auto client = MakeClient(&b, conn, std::move(inf));
    client->init();

    // The older client with this id, if any, is closed before the new one
    // registers and announces itself; in a cluster, on whichever node holds it.
    auto* link = b.clusterLink();
    auto registerHere = [&b, link, client = client.get()] {
        const std::string& id = client->info.clientID;
        b.CloseTakenOver(id);
        b.clients().Store(client->shared_from_this());
        if (link) link->ClientIdHeld(id, true);
        if (!PresenceAllowed(id)) b.log().Warn("客户端标识含有通配符，不发送上下线通知", {lg::String("clientID", id)});
        b.OnlineOfflineNotification(id, true);
    };
    if (!link) {
        registerHere();
    } else if (later && link->ClaimsAsync()) {
        // The client record keeps its connection alive.
        auto then = [&b, client, home = &conn, later = std::move(later)](bool won) {
            if (!won) {
                gaveWay(*client, *home);
                return later(nullptr);
            }
            connected(b, *client);
            later(client);
        };
        link->ClaimClientIdAsync(client->info.clientID, conn.executor(), registerHere, std::move(then));
        *pending = true;
        return nullptr;
    } else if (!link->ClaimClientId(client->info.clientID, registerHere)) {
        gaveWay(*client, conn);
        return nullptr;
    }
    connected(b, *client);
    return client;
}

}  // namespace quro::broker
