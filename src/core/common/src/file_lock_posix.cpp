// POSIX implementation of the file locks: flock(2), whose lock belongs to the
// open file, and the system's table of locks (/proc/locks) to name a holder.
#include "sorvik/common/file_lock.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "platform.hpp"
#include "sorvik/common/log.hpp"
#include "sorvik/common/string.hpp"

namespace sorvik::common::file_lock {

namespace {

// One write lock of the system's table: "3: FLOCK  ADVISORY  WRITE 1234 fe:00:5678 0 EOF".
struct table_entry {
    long pid = 0;
    unsigned major = 0;
    unsigned minor = 0;
    unsigned long long inode = 0;
};

std::vector<table_entry> write_locks_on(unsigned long long inode) {
    std::vector<table_entry> found;
    std::ifstream table("/proc/locks");
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream in(line);
        std::string id, kind, mode, access, place;
        long pid = 0;
        if (!(in >> id >> kind)) continue;
        if (kind == "->") continue;  // a waiter, not a holder
        // The log's own kind: a record lock (POSIX, OFD) or a lease on the
        // same file keeps no one from taking it.
        if (kind != "FLOCK") continue;
        if (!(in >> mode >> access >> pid >> place) || access != "WRITE") continue;
        table_entry e;
        e.pid = pid;
        if (std::sscanf(place.c_str(), "%x:%x:%llu", &e.major, &e.minor, &e.inode) != 3) continue;
        if (e.inode == inode) found.push_back(e);
    }
    return found;
}

// The name of the program a process runs: its command's file name (the
// system's short name is cut at 15 characters), else that short name.
std::string program_of(long pid) {
    const std::string folder = "/proc/" + std::to_string(pid);
    std::ifstream cmdline(folder + "/cmdline", std::ios::binary);
    std::string command;
    std::getline(cmdline, command, '\0');
    if (!command.empty()) {
        const auto slash = command.find_last_of('/');
        // The other process chose the text: bounded before it is shown.
        return string::clip(slash == std::string::npos ? command : command.substr(slash + 1));
    }
    std::ifstream comm(folder + "/comm");
    std::string name;
    std::getline(comm, name);
    return string::clip(name);
}

holder holder_of_entry(const table_entry& e) {
    holder h;
    if (e.pid > 0) {
        h.pid = e.pid;
        h.program = program_of(e.pid);
        h.this_process = e.pid == static_cast<long>(::getpid());
    }
    return h;
}

// The system's table names the write locks on the file of st: the one on its
// device and inode, when there is one. The device of a lock there is the file
// system's own, which a few file systems (subvolumes, overlays) show otherwise
// to stat; an entry of the same inode on no device of that number may be such
// a lock, or another file system's file: `unsure` says so.
std::optional<holder> holder_in_table(const struct stat& st, bool& unsure) {
    unsure = false;
    const auto entries = write_locks_on(static_cast<unsigned long long>(st.st_ino));
    for (const auto& e : entries) {
        if (e.major == ::major(st.st_dev) && e.minor == ::minor(st.st_dev)) return holder_of_entry(e);
    }
    if (entries.empty()) return std::nullopt;
    unsure = true;
    for (const auto& e : entries) {
        if (e.pid != entries.front().pid) return holder{};  // by whom is not clear
    }
    return holder_of_entry(entries.front());
}

}  // namespace

outcome try_lock(int fd, holder& by, int& error) {
    error = 0;
    by = holder{};
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        error = errno;
        return outcome::failed;
    }
    if (!S_ISREG(st.st_mode)) {
        return outcome::failed;  // pipes and devices are not shared files
    }
    int result = 0;
    do {
        result = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result == 0) return outcome::taken;
    if (errno == EWOULDBLOCK) {
        bool unsure = false;
        if (auto h = holder_in_table(st, unsure)) by = *h;
        return outcome::held;
    }
    error = errno;
    return outcome::failed;
}

std::optional<holder> holder_of(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    bool unsure = false;
    auto found = holder_in_table(st, unsure);
    if (!found || !unsure) return found;
    // Whether the file is locked at all is asked of the file itself: a shared
    // lock is refused where another open file holds the exclusive one.
    int error = 0;
    const int fd = platform::open_regular_file(path, error);
    if (fd < 0) return std::nullopt;
    int result = 0;
    do {
        result = ::flock(fd, LOCK_SH | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    const bool held = result != 0 && errno == EWOULDBLOCK;
    ::close(fd);  // a shared lock taken goes with it
    return held ? found : std::nullopt;
}

folder_guard::folder_guard(const std::filesystem::path& folder, std::chrono::milliseconds wait) {
    if (folder.empty()) return;
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;  // a folder that is not there has nothing to keep apart
    const auto deadline = std::chrono::steady_clock::now() + wait;
    bool told = false;
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            fd_ = fd;
            return;
        }
        const int why = errno;
        if (why == EINTR) continue;
        if (why == EWOULDBLOCK && !std::exchange(told, true)) {
            SORVIK_LOG_DEBUG("folder({}) is locked by another copy of the program: waiting up to {} ms",
                             string::clip(folder.string()), wait.count());
        }
        if (why != EWOULDBLOCK) {
            SORVIK_LOG_DEBUG("folder({}) takes no lock ({}): written without one", string::clip(folder.string()),
                             std::strerror(why));
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            SORVIK_LOG_WARNING(
                "folder({}) stayed locked by another copy of the program for {} ms: written without "
                "waiting longer",
                string::clip(folder.string()), wait.count());
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds{5});
    }
    ::close(fd);
}

folder_guard::~folder_guard() {
    if (fd_ >= 0) ::close(fd_);  // the lock goes with it
}

}  // namespace sorvik::common::file_lock
