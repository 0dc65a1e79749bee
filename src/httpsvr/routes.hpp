// The route groups of the API, registered by the server in this order:
// broker, users, topics, messages, projects.
#pragma once

#include "httpsvr/context.hpp"

namespace quro::httpsvr {

struct HttpServer;

// DELETE /api/v2/broker/connections/:clientID, POST /api/v2/broker/publish.
void brokerRouter(Routes& r, const HttpServer& s);
// /api/v2/users...
void userRouter(Routes& r);
// /api/v2/topics...
void topicRouter(Routes& r);
// /api/v2/messages...
void messageRouter(Routes& r);
// /api/v2/projects...
void projectRouter(Routes& r);

}  // namespace quro::httpsvr
