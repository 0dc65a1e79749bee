// The broker control routes: disconnect a client (administrator only) and
// publish on a topic the caller owns.
#pragma once

#include "httpsvr/routes.hpp"
