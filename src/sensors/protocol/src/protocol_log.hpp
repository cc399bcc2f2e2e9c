#pragma once
// Log macros for the protocol library sources.
#include <sorvik/common/log.hpp>
