#pragma once
// Assignment of one JSON value over another that keeps the target's storage where the
// two have the same shape: readings replace readings many times a second, and a plain
// assignment frees and rebuilds every member and string of the target each time.

#include <nlohmann/json_fwd.hpp>

namespace sorvik::gateway {

// Makes target equal to source. Objects with the same keys in the same order and arrays
// of the same length are assigned member by member, strings reuse their buffer; any
// other difference falls back to a plain copy of that part.
void assign_reusing(nlohmann::json& target, const nlohmann::json& source);

}  // namespace sorvik::gateway
