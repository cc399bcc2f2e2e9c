#pragma once
// The hooks of a measurement copy of the program: each copy (and the test
// build, shutdown_driver_hooks.cpp) links the one *_hooks.cpp file of this
// folder that defines them for its probe.

#include <memory>

#include "start_hooks.hpp"

namespace sorvik::view::program {

std::unique_ptr<start_hooks> measurement_hooks();

}  // namespace sorvik::view::program
