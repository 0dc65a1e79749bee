// The kind of a Boost.JSON value in the words of util/text.hpp.
#pragma once

#include <boost/json/value.hpp>

#include "util/text.hpp"

namespace quro::util {

// With wholeNumbers, integers are "a whole number" and other numbers
// "a number"; without, every number is "a number".
inline JsonKind KindOf(const boost::json::value& v, bool wholeNumbers) {
    switch (v.kind()) {
        case boost::json::kind::null:
            return JsonKind::Null;
        case boost::json::kind::bool_:
            return JsonKind::Bool;
        case boost::json::kind::int64:
        case boost::json::kind::uint64:
            return wholeNumbers ? JsonKind::WholeNumber : JsonKind::Number;
        case boost::json::kind::double_:
            return JsonKind::Number;
        case boost::json::kind::string:
            return JsonKind::String;
        case boost::json::kind::array:
            return JsonKind::List;
        case boost::json::kind::object:
            return JsonKind::Object;
    }
    return JsonKind::Null;
}

}  // namespace quro::util
