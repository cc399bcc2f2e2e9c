#pragma once
// Advisory locks that keep copies of the program from writing one file at the
// same time. A lock belongs to one open file, not to the process: a second
// open of the same file is refused while the first holds it, in another copy
// of the program or in this one. The system drops a lock when its file is
// closed, and when the program ends, however it ends. The locks are advisory:
// they keep apart the programs that take them, not one that ignores them.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace sorvik::common::file_lock {

// The process that holds a lock, as far as the system tells.
struct holder {
    long pid = 0;         // 0: not known
    std::string program;  // its program name; empty: not known
    bool this_process = false;
};

enum class outcome {
    taken,   // the open file holds the lock now
    held,    // another open file holds it
    failed,  // the file takes no lock (a pipe, a file system without locks): go on without one
};

// Takes the exclusive lock of the open file fd without waiting. With held,
// `by` names the holder where the system tells; with failed, `error` has the
// system's reason. The lock goes with the descriptor's close.
outcome try_lock(int fd, holder& by, int& error);

// Who holds the lock of the file at path, looked at without taking it:
// nothing when the file has none, or the system does not tell.
std::optional<holder> holder_of(const std::filesystem::path& path);

// "process 1234 (name)", "process 1234", or empty when nothing is known.
inline std::string describe(const holder& h) {
    if (h.pid <= 0) return {};
    std::string text = "process " + std::to_string(h.pid);
    if (!h.program.empty()) text += " (" + h.program + ")";
    return text;
}

// The same to follow a sentence: " (process 1234, name)", " (process 1234)",
// or empty.
inline std::string describe_after(const holder& h) {
    if (h.pid <= 0) return {};
    return " (process " + std::to_string(h.pid) + (h.program.empty() ? std::string{} : ", " + h.program) + ")";
}

// Keeps the copies of the program from replacing the files of one folder
// (read, merged and written back whole) at the same time: an exclusive lock
// on the folder itself, waited for at most `wait`. Where the folder takes no
// lock, or the wait ends first, held() is false and the caller goes on as if
// it were alone.
class folder_guard {
public:
    folder_guard(const std::filesystem::path& folder, std::chrono::milliseconds wait);
    ~folder_guard();
    folder_guard(const folder_guard&) = delete;
    folder_guard& operator=(const folder_guard&) = delete;

    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// How long a read-merge-write of a small file waits for another copy's.
inline constexpr std::chrono::milliseconds folder_wait{2000};

}  // namespace sorvik::common::file_lock
