// Windows implementation of the file locks: not written yet. Every lock
// reports `failed`, so callers go on as they do on a file system without
// locks: the files are written, but copies of the program are not kept apart.
// (LockFileEx on the open handle, and the Restart Manager to name a holder,
// are the calls it would use.)
#include "sorvik/common/file_lock.hpp"

namespace sorvik::common::file_lock {

outcome try_lock(int, holder& by, int& error) {
    by = holder{};
    error = 0;
    return outcome::failed;
}

std::optional<holder> holder_of(const std::filesystem::path&) { return std::nullopt; }

folder_guard::folder_guard(const std::filesystem::path&, std::chrono::milliseconds) {}

folder_guard::~folder_guard() = default;

}  // namespace sorvik::common::file_lock
