// DISCONNECT, and the end of a read loop for any other reason.
#include "broker/handlers.hpp"

namespace quro::broker {

// The session has already dropped the will of a client that sent
// DISCONNECT; any other end of the loop keeps it, and Close publishes it.
void HandleDisconnect(Client& c) { c.Close(); }

}  // namespace quro::broker
