// The envelope of every JSON answer of the HTTP API.
#pragma once

#include <cstdint>
#include <string>

#include <boost/json/value.hpp>

namespace quro::domain::dto {

struct RespData {
    int64_t Code = 0;         // "code": 0 on success, else the failing step of the route
    std::string Msg;          // "msg"
    boost::json::value Data;  // "data": null when absent
};

}  // namespace quro::domain::dto
