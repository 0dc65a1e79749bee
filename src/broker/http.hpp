// Hand-over to the HTTP management server.
#pragma once

namespace quro::broker {

class Broker;

// Builds the HTTP server from the broker's configuration (HttpPort,
// JwtSecret) with the broker's DisConnClientByClientId and
// PublishMsgByUserName as its callbacks, and runs it in a task of its own on
// the broker's io_context. Returns at once; failing to listen ends the
// process.
void StartHttpListening(Broker& b);

}  // namespace quro::broker
