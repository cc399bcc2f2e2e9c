// Linked into tests, benchmarks and demos: they run from their own build
// folders, so the math worker is named by the path the build gives.
#include <QString>

#include <sorvik/view/core/math_worker.hpp>

namespace {

const bool math_worker_path_set = [] {
    sorvik::view::core::math_worker::set_program(QString::fromUtf8(SORVIK_VIEW_MATH_WORKER));
    return true;
}();

}  // namespace
