// Scenario registry.  A scenario reads its own options when made (so that
// usage errors show before any connection is opened), then runs once and
// returns its figures; the driver adds them to the single JSON line.
//
// To add one: write make_<name>(Args&) in its own .cpp, list it in
// scenarios() (loadgen.cpp) and in bench/CMakeLists.txt.
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include <boost/json/object.hpp>

#include "loadgen/common.hpp"

namespace qlg {

class Scenario {
public:
    virtual ~Scenario() = default;
    // Runs to completion within its time bounds; throws on fatal errors.
    virtual boost::json::object run(const RunSettings& settings) = 0;
};

struct ScenarioInfo {
    std::string_view name;
    std::string_view summary;
    std::string_view options;  // help text for the scenario's own options
    std::unique_ptr<Scenario> (*make)(Args& args, const RunSettings& settings);
};

std::span<const ScenarioInfo> scenarios();

std::unique_ptr<Scenario> make_connections(Args& args, const RunSettings& settings);
std::unique_ptr<Scenario> make_fanin(Args& args, const RunSettings& settings);
std::unique_ptr<Scenario> make_fanout(Args& args, const RunSettings& settings);
std::unique_ptr<Scenario> make_shared_group(Args& args, const RunSettings& settings);
std::unique_ptr<Scenario> make_latency(Args& args, const RunSettings& settings);
std::unique_ptr<Scenario> make_latency_load(Args& args, const RunSettings& settings);

}  // namespace qlg
