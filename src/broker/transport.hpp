// The transport as the broker sees it: the connection types and thread
// rules of src/net under the names the broker's files use.
#pragma once

#include "net/conn.hpp"

namespace quro::broker {

namespace asio = boost::asio;

using net::Conn;
using net::Executor;
using net::HostOf;
using net::MarkIoThread;
using net::NoDrainWait;
using net::OnIoThread;
using net::ReadTarget;
using net::StartDeadlineSweeper;
using net::WriteBatch;

}  // namespace quro::broker
