// Samples of a (broker) process taken from /proc/<pid>.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace qlg {

struct ProcSample {
    bool ok = false;
    std::int64_t rss_kb = 0;   // VmRSS
    std::int64_t threads = 0;  // Threads
    double cpu_s = 0;          // utime + stime
};

inline ProcSample sample_process(pid_t pid) {
    ProcSample s;
    if (pid <= 0) return s;
    const std::string base = "/proc/" + std::to_string(pid);

    std::ifstream status(base + "/status");
    if (!status) return s;
    bool have_rss = false, have_threads = false;
    for (std::string line; std::getline(status, line);) {
        std::istringstream in(line);
        std::string key;
        in >> key;
        if (key == "VmRSS:")
            have_rss = static_cast<bool>(in >> s.rss_kb);
        else if (key == "Threads:")
            have_threads = static_cast<bool>(in >> s.threads);
    }

    // /proc/<pid>/stat: "pid (comm) state ..."; comm may hold spaces or
    // parentheses, so fields are counted from the last ')'.  utime and stime
    // are fields 14 and 15, i.e. the 12th and 13th after the ')'.
    std::ifstream statf(base + "/stat");
    std::string stat((std::istreambuf_iterator<char>(statf)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return s;
    std::istringstream in(stat.substr(close + 1));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 1; i <= 13 && in >> field; ++i) {
        if (i == 12) utime = std::stoull(field);
        if (i == 13) stime = std::stoull(field);
    }
    const long ticks = sysconf(_SC_CLK_TCK);
    s.cpu_s = static_cast<double>(utime + stime) / static_cast<double>(ticks > 0 ? ticks : 100);
    s.ok = have_rss && have_threads;
    return s;
}

// Host-wide TCP counters from /proc/net/netstat (this network namespace):
// SYNs dropped because a listen queue was full show up here.
struct TcpListenCounters {
    bool ok = false;
    std::int64_t overflows = 0;  // ListenOverflows
    std::int64_t drops = 0;      // ListenDrops
};

inline TcpListenCounters sample_listen_counters() {
    TcpListenCounters c;
    std::ifstream in("/proc/net/netstat");
    std::string names, values;
    while (std::getline(in, names) && std::getline(in, values)) {
        if (names.rfind("TcpExt:", 0) != 0) continue;
        std::istringstream n(names), v(values);
        std::string key, val;
        n >> key;
        v >> val;
        bool have_o = false, have_d = false;
        while (n >> key && v >> val) {
            if (key == "ListenOverflows") have_o = static_cast<bool>(std::istringstream(val) >> c.overflows);
            if (key == "ListenDrops") have_d = static_cast<bool>(std::istringstream(val) >> c.drops);
        }
        c.ok = have_o && have_d;
        break;
    }
    return c;
}

}  // namespace qlg
