#pragma once

namespace sorvik::protocol {

// What a CSV cell holds for a value missing from an interval (interval logger)
// or for an error reading (data-log conversion).
enum class error_policy : int {
    empty = 0,      // empty cell
    zero = 1,       // "0"
    minus_one = 2,  // "-1"
    previous = 3,   // the column's previous value (empty before its first value)
    error = 4,      // "error"
    one = 5,        // "1"
};

}  // namespace sorvik::protocol
