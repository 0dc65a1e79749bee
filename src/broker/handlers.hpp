// The handling of MQTT control packets: one file per packet kind
// (handle_connect.cpp, handle_publish.cpp, handle_subscribe.cpp,
// handle_unsubscribe.cpp, handle_acks.cpp, handle_ping.cpp,
// handle_disconnect.cpp) and the dispatch between them (dispatch.cpp).
// Each runs on the client's own thread: its I/O thread or its lane.
#pragma once

#include <memory>
#include <optional>

#include "broker/broker.hpp"
#include "mqtt/packet.hpp"

namespace quro::broker {

// One unit of work: a client and one of its packets (none = nothing to do).
struct Message {
    std::shared_ptr<Client> client;
    std::optional<mqtt::Packet> packet;
};

// Checks a packet's fields and hands it to its handler. `pre`: what the
// plug-ins answered already (Broker::PrecheckNow), when it ran.
void Dispatch(Broker& b, const Message& msg, const Prechecked* pre = nullptr);

// CONNECT, in two steps. Checks the packet and gives the client an id of the
// broker's choice when it sent none; false when it was refused (answered and
// the connection closed).
bool CheckConnect(Broker& b, Conn& conn, mqtt::Connect& c);
// Asks the authenticator, answers CONNACK and registers the client in place
// of an older one with its id; none when refused (the connection is closed
// then). Take-over must be one step per client id: the caller holds the
// id's handshake lock or runs on the id's lane. With `later` (on an I/O
// thread, a cluster's link asking without blocking), the claim of the id
// may be answered later: then none is returned, `*pending` is set to true,
// and `later` gets the client (or none) on the connection's executor.
std::shared_ptr<Client> AcceptConnect(Broker& b, Conn& conn, const mqtt::Connect& c, bool* pending = nullptr,
                                      std::function<void(std::shared_ptr<Client>)> later = {});

void HandlePublish(Broker& b, Client& c, const mqtt::PublishPtr& p, const Prechecked* pre = nullptr);
void HandleSubscribe(Broker& b, Client& c, const mqtt::Subscribe& p);
void HandleUnsubscribe(Broker& b, Client& c, const mqtt::Unsubscribe& p);
void HandlePuback(Client& c, const mqtt::Puback& p);
void HandlePubrec(Broker& b, Client& c, const mqtt::Pubrec& p);
void HandlePubrel(Broker& b, Client& c, const mqtt::Pubrel& p);
void HandlePubcomp(Client& c, const mqtt::Pubcomp& p);
void HandlePingreq(Broker& b, Client& c);
void HandleDisconnect(Client& c);

}  // namespace quro::broker
