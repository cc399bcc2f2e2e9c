// POSIX crash handler: fatal signals are caught on an alternate stack (so a
// stack overflow is caught too); the handler writes a pre-formatted report with
// write(2) and a backtrace, then re-raises so the exit status stays a crash.
// Nothing in the handler allocates, locks or logs.
#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <filesystem>

#include <execinfo.h>
#include <fcntl.h>
#include <unistd.h>

#include "crash_report.hpp"
#include "sorvik/common/crash.hpp"

namespace sorvik::common::crash {

namespace {

constexpr std::size_t path_capacity = 4096;
constexpr std::size_t note_capacity = 1024;

char report_path[path_capacity] = {};
char report_note[note_capacity] = {};
std::atomic<bool> note_ready{false};
std::atomic<bool> handling{false};

constexpr int fatal_signals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

const char* signal_name(int signal) {
    switch (signal) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
    default: return "signal";
    }
}

void put(int fd, const char* text) {
    std::size_t left = std::strlen(text);
    while (left > 0) {
        const ssize_t n = ::write(fd, text, left);
        if (n <= 0) {
            return;
        }
        text += n;
        left -= static_cast<std::size_t>(n);
    }
}

void put_number(int fd, unsigned long value) {
    char digits[24];
    std::size_t i = sizeof(digits) - 1;
    digits[i] = '\0';
    do {
        digits[--i] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0 && i > 0);
    put(fd, digits + i);
}

void on_fatal_signal(int signal, siginfo_t* info, void*) {
    // A second fault while reporting goes straight to the default action.
    if (!handling.exchange(true) && report_path[0] != '\0') {
        const int fd = ::open(report_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd >= 0) {
            put(fd, "crash: signal ");
            put_number(fd, static_cast<unsigned long>(signal));
            put(fd, " (");
            put(fd, signal_name(signal));
            put(fd, ")\n");
            if (info != nullptr && signal != SIGABRT) {
                put(fd, "address: ");
                put_number(fd, reinterpret_cast<unsigned long>(info->si_addr));
                put(fd, "\n");
            }
            put(fd, "pid: ");
            put_number(fd, static_cast<unsigned long>(::getpid()));
            put(fd, "\n");
            if (note_ready.load()) {
                put(fd, report_note);
                put(fd, "\n");
            }
            put(fd, "backtrace:\n");
            void* frames[64];
            const int count = ::backtrace(frames, 64);
            ::backtrace_symbols_fd(frames, count, fd);
            ::close(fd);
        }
    }
    // Default action again, then deliver the signal so the process dies of it.
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    ::sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
    ::raise(signal);
}

std::size_t alternate_stack_size() { return std::max<std::size_t>(SIGSTKSZ, 64 * 1024); }

// One thread's alternate stack, switched off and freed when the thread ends.
class thread_stack {
public:
    thread_stack() {
        stack_t current{};
        if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0) {
            return;  // the thread has one already
        }
        memory_ = new char[alternate_stack_size()];
        stack_t stack{};
        stack.ss_sp = memory_;
        stack.ss_size = alternate_stack_size();
        if (::sigaltstack(&stack, nullptr) != 0) {
            delete[] memory_;
            memory_ = nullptr;
        }
    }
    ~thread_stack() {
        if (memory_ == nullptr) {
            return;
        }
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        ::sigaltstack(&off, nullptr);
        delete[] memory_;
    }
    thread_stack(const thread_stack&) = delete;
    thread_stack& operator=(const thread_stack&) = delete;

private:
    char* memory_ = nullptr;
};

}  // namespace

void install_thread_stack() { thread_local thread_stack stack; }

namespace detail {

std::string report_path_for(const std::string& name, const std::string& log_file) {
    return (std::filesystem::path(log_file).parent_path() / (name + "-crash.dmp")).string();
}

void set_report_note(const std::string& note) {
    const std::size_t n = std::min(note.size(), note_capacity - 1);
    std::memcpy(report_note, note.data(), n);
    report_note[n] = '\0';
    note_ready.store(true);
}

void install_platform_handlers(const std::string& path) {
    const std::size_t n = std::min(path.size(), path_capacity - 1);
    std::memcpy(report_path, path.data(), n);
    report_path[n] = '\0';

    // The first backtrace loads the unwinder; do it now, not inside the handler.
    void* warm[4];
    (void)::backtrace(warm, 4);

    static char* alternate_stack = nullptr;
    if (alternate_stack == nullptr) {
        const std::size_t size = alternate_stack_size();
        alternate_stack = new char[size];
        stack_t stack{};
        stack.ss_sp = alternate_stack;
        stack.ss_size = size;
        ::sigaltstack(&stack, nullptr);
    }

    for (int signal : fatal_signals) {
        struct sigaction action {};
        action.sa_sigaction = &on_fatal_signal;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        ::sigemptyset(&action.sa_mask);
        ::sigaction(signal, &action, nullptr);
    }
}

}  // namespace detail

std::string dump_path() { return report_path; }

}  // namespace sorvik::common::crash
