// quro-loadgen: MQTT 3.1.1 load generator for the broker benchmarks.
//
//   quro-loadgen <scenario> [common options] [scenario options]
//
// Scenarios: connections, fanin, fanout, shared, latency, latency-load (see
// --help).  Message scenarios stamp every payload with the publisher index,
// sequence number and send time, and report delivered messages/s, latency
// percentiles, lost / duplicated / reordered counts and the broker's CPU
// time per delivered message and resident memory (--pid).
//
// Prints exactly one JSON line with the scenario's figures on stdout.
// Loopback only.  Exit status: 0 ran (failures are in the JSON), 1 fatal
// error, 2 usage error.
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/json/serialize.hpp>

#include "loadgen/common.hpp"
#include "loadgen/scenario.hpp"

namespace qlg {

// Returns the table that drives both the help text and the lookup in run. The array is static, so
// the returned span and the ScenarioInfo pointers taken from it stay valid for the whole process.
// A new scenario needs one entry here: name, summary, option text and the factory that run calls.
std::span<const ScenarioInfo> scenarios() {
    static const ScenarioInfo list[] = {
        {"connections", "open N connections with bounded concurrency, hold them idle, report rate and broker cost",
         "  --connections N   connections to open (default 10000)\n"
         "  --concurrency N   connection attempts in flight at once (default 200)\n"
         "  --keepalive S     keepalive sent in CONNECT (default 600)\n"
         "  --hold S          seconds to hold all connections idle (default 3)\n"
         "  --username U      user name in every CONNECT (default: none)\n"
         "  --password P      password in every CONNECT (needs --username; default: none)\n",
         &make_connections},
        {"fanin", "P publishers -> 1 subscriber on bench/fanin/#, closed loop",
         "  --publishers N    publishers (default 8)\n"
         "  --qos Q           0, 1 or 2 for publish and subscription (default 1)\n"
         "  --messages N      messages in all (default 200000 QoS 0, 100000 QoS 1, 50000 QoS 2;\n"
         "                    unbounded when only --duration is given)\n"
         "  --duration S      stop publishing after S seconds (default: by count)\n"
         "  --window N        per publisher in flight: QoS 0 not yet seen at the subscriber\n"
         "                    (default 64); QoS 1/2 not yet acknowledged (default and most 16)\n"
         "  --max-unseen N    QoS 1/2: also at most N per publisher not yet seen (default 64, 0: off)\n"
         "  --payload B       payload bytes, at least 20 (default 64)\n"
         "  --quiet S         end when nothing moved for S seconds (default 5)\n"
         "  --keepalive S     keepalive in CONNECT (default 60)\n",
         &make_fanin},
        {"fanout", "1 publisher -> S subscribers on bench/fanout/#, closed loop, deliveries counted at subscribers",
         "  --subscribers N   subscribers (default 50)\n"
         "  --qos Q           (default 1)\n"
         "  --messages N      messages published (default 10000; deliveries are N x S)\n"
         "  --duration S, --window N, --max-unseen N, --payload B, --quiet S, --keepalive S: as for fanin\n",
         &make_fanout},
        {"shared", "P publishers -> a share group $share/<g>/bench/shared/# of K members, each message once",
         "  --publishers N    publishers (default 8)\n"
         "  --members K       members of the group (default 4)\n"
         "  --group G         group name (default g)\n"
         "  --qos Q           (default 1)\n"
         "  --messages N, --duration S, --window N, --max-unseen N, --payload B, --quiet S, --keepalive S:\n"
         "                    as for fanin\n",
         &make_shared_group},
        {"latency", "ping-pong: one client publishes to a topic it subscribes to and waits for its own message",
         "  --round-trips N   measured round trips (default 20000)\n"
         "  --warmup N        round trips before those, not measured (default 100)\n"
         "  --qos Q           (default 1)\n"
         "  --payload B       payload bytes, at least 20 (default 64)\n"
         "  --quiet S         give up when a round trip takes S seconds (default 5)\n",
         &make_latency},
        {"latency-load", "1 publisher -> 1 subscriber at a fixed rate; latency at the subscriber",
         "  --rate R          messages per second (default 10000)\n"
         "  --duration S      seconds (default 5)\n"
         "  --qos Q           (default 1)\n"
         "  --payload B, --quiet S, --keepalive S: as for fanin\n"
         "  --settle S        wait S seconds after the SUBACK before publishing (default 0)\n",
         &make_latency_load},
    };
    return list;
}

namespace {

// The stream is the caller's choice: run passes stdout for requested help and stderr when no
// scenario was given.
void usage(std::ostream& out) {
    out << "usage: quro-loadgen <scenario> [options]\n\n"
           "common options:\n"
           "  --host H            broker address, loopback only (default 127.0.0.1)\n"
           "  --port P            broker port (default 1883)\n"
           "  --sub-port P        port the subscribers of fanin, fanout, shared and latency-load connect to\n"
           "                      (default: --port; another node of a cluster)\n"
           "  --pid PID           broker process to sample in /proc (memory, threads, CPU)\n"
           "  --timeout S         bound on the active phase in seconds (default 60)\n"
           "  --threads N         load generator threads, one io_context each (default 1)\n"
           "  --client-prefix P   client id prefix (default qlg-<own pid>-)\n"
           "  --username U, --password P   sent in the CONNECT of the message scenarios\n"
           "  --tls               connect with TLS (the port must be a TLS listener)\n"
           "  --cafile F          PEM CA file: verify the broker's certificate and its name\n"
           "                      (an IP SAN for a numeric --host); without it nothing is verified\n\n"
           "scenarios:\n";
    // The scenario part is built from the table, so its option texts need their own indentation
    // and trailing newlines.
    for (const auto& s : scenarios()) out << "  " << s.name << ": " << s.summary << "\n" << s.options << "\n";
}

// Raise the soft descriptor limit to the hard one; returns the limit in force.
std::uint64_t raise_nofile() {
    rlimit rl{};
    // A result of 0 means the limit could not be read at all, not that no descriptors are allowed.
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
    // With a soft limit of 1024 and a hard limit of 4096, the soft one becomes 4096 and 4096 is
    // returned. Raising up to the hard limit needs no privilege.
    if (rl.rlim_cur < rl.rlim_max) {
        rlimit want = rl;
        want.rlim_cur = rl.rlim_max;
        // The new value is adopted only when the kernel accepted it; otherwise the old soft limit
        // is still in force and is what gets reported.
        if (setrlimit(RLIMIT_NOFILE, &want) == 0) rl = want;
    }
    return rl.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<std::uint64_t>(rl.rlim_cur);
}

boost::asio::ip::address loopback_address(const std::string& host) {
    if (host == "localhost") return boost::asio::ip::address_v4::loopback();
    boost::system::error_code ec;
    auto addr = boost::asio::ip::make_address(host, ec);
    if (ec) throw UsageError("--host must be a numeric loopback address or localhost: " + host);
    if (!addr.is_loopback()) throw UsageError("--host " + host + " is not a loopback address");
    return addr;
}

// Parses everything before any load is generated: common options first, then the scenario's own,
// then the check for leftovers. Bad usage throws UsageError, which main turns into exit status 2.
int run(int argc, char** argv) {
    // Skips the program name; with argc 0 the range is empty instead of starting past its end.
    std::vector<std::string> all(argv + (argc > 0 ? 1 : 0), argv + argc);
    if (all.empty() || all[0] == "--help" || all[0] == "-h" || all[0] == "help") {
        // Asking for help succeeds on stdout with 0, while a bare call prints the same text to
        // stderr and returns 2.
        usage(all.empty() ? std::cerr : std::cout);
        return all.empty() ? 2 : 0;
    }
    const std::string name = all[0];
    const ScenarioInfo* info = nullptr;
    for (const auto& s : scenarios())
        if (s.name == name) info = &s;
    if (!info) throw UsageError("unknown scenario: " + name);

    // Holds what follows the scenario name, so the scenario has to be the first argument.
    Args args(std::vector<std::string>(all.begin() + 1, all.end()));
    RunSettings rs;
    rs.host = args.get("host", "127.0.0.1");
    rs.port = static_cast<std::uint16_t>(args.get_int("port", 1883, 1, 65535));
    rs.endpoint = {loopback_address(rs.host), rs.port};
    // Reuses the address of --host, so the subscribers' node can differ only by port. The default
    // is rs.port, which therefore has to be set first.
    rs.sub_endpoint = {rs.endpoint.address(), static_cast<std::uint16_t>(args.get_int("sub-port", rs.port, 1, 65535))};
    // The default 0 stands for no broker process; the JSON then carries a null pid.
    rs.broker_pid = static_cast<pid_t>(args.get_int("pid", 0, 0, 1 << 30));
    rs.timeout_s = args.get_double("timeout", 60, 0.1, 86400);
    rs.threads = static_cast<std::size_t>(args.get_int("threads", 1, 1, 64));
    rs.client_prefix = args.get("client-prefix", "qlg-" + std::to_string(getpid()) + "-");
    // Raised before the scenario is created, since the factory is handed rs and can see the limit
    // in force.
    rs.nofile_limit = raise_nofile();
    // An empty name or password counts as not given and leaves the setting untouched.
    if (const std::string u = args.get("username", ""); !u.empty()) rs.username = u;
    if (const std::string pw = args.get("password", ""); !pw.empty()) rs.password = pw;
    const bool tls = args.get_flag("tls");
    const std::string cafile = args.get("cafile", "");
    // Refused rather than ignored, since a run without TLS would verify nothing despite the CA
    // file.
    if (!cafile.empty() && !tls) throw UsageError("--cafile needs --tls");
    if (tls) {
        rs.tls = make_tls_context(cafile);
        // The JSON reports this flag, so a reader can tell a verified TLS run from one that was
        // merely encrypted.
        rs.tls_verify = !cafile.empty();
    }
    const bool ws = args.get_flag("ws");
    const std::string ws_path = args.get("ws-path", "/mqtt");
    // Tests for presence, not value, so an explicit --ws-path without --ws is refused even when it
    // equals the default /mqtt.
    if (args.has("ws-path") && !ws) throw UsageError("--ws-path needs --ws");
    // Client picks the TLS handshake before it looks at the WebSocket path. Given both, it would
    // frame its packets without ever doing the HTTP upgrade.
    if (ws && tls) throw UsageError("--ws over --tls is not supported");
    if (ws) {
        // The path becomes the target of the HTTP upgrade request, which has to start with a
        // slash.
        if (ws_path.empty() || ws_path[0] != '/') throw UsageError("--ws-path must start with /: " + ws_path);
        rs.ws_path = ws_path;
    }

    // The factory has to come before check_all_used: it is what reads the scenario's own options,
    // which would otherwise still look unused.
    auto scenario = info->make(args, rs);
    args.check_all_used();

    // Taken after parsing and setup, so elapsed_s covers the run and not the creation of the
    // scenario or the TLS context.
    const auto t0 = Clock::now();
    boost::json::object out;
    out["scenario"] = name;
    out["host"] = rs.host;
    out["port"] = rs.port;
    if (rs.broker_pid > 0)
        out["pid"] = rs.broker_pid;
    else
        out["pid"] = nullptr;
    out["loadgen_threads"] = rs.threads;
    out["tls"] = rs.tls != nullptr;
    out["tls_verify"] = rs.tls_verify;
    out["ws"] = rs.ws_path.has_value();
    if (rs.ws_path) out["ws_path"] = *rs.ws_path;
    out["timeout_s"] = rs.timeout_s;
    out["nofile_limit"] = rs.nofile_limit;
    // The scenario's figures are merged last, so a key that equals one of the common fields above
    // replaces it.
    for (auto& [k, v] : scenario->run(rs)) out[k] = v;
    // Rounds to milliseconds: 1.23456 s becomes 1234.56, then 1235, then 1.235.
    out["elapsed_s"] = std::round(seconds_between(t0, Clock::now()) * 1000.0) / 1000.0;

    // Written in one piece after the run has ended; if the scenario throws, stdout stays without a
    // JSON line from here and main reports on stderr.
    std::cout << boost::json::serialize(out) << std::endl;
    return 0;
}

}  // namespace
}  // namespace qlg

int main(int argc, char** argv) {
    // Writing to a socket or pipe whose other end is gone would otherwise kill the process; with
    // the signal ignored it comes back as an ordinary error.
    std::signal(SIGPIPE, SIG_IGN);
    try {
        return qlg::run(argc, argv);
    } catch (const qlg::UsageError& e) {
        // This handler stands before the general one so that usage errors keep their own exit
        // status and the hint at --help.
        std::cerr << "quro-loadgen: " << e.what() << "\n(see quro-loadgen --help)\n";
        return 2;
    } catch (const std::exception& e) {
        std::cerr << "quro-loadgen: " << e.what() << "\n";
        return 1;
    }
}
