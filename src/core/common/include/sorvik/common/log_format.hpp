#pragma once
// The formatters that log records of durations ("50ms"), time points and
// containers need; included only by the files that log such values.

#include <fmt/chrono.h>
#include <fmt/ranges.h>

#include "sorvik/common/log.hpp"
