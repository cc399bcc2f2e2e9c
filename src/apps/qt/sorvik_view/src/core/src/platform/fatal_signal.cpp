#include <sorvik/view/core/fatal_signal.hpp>

#if defined(__linux__)
#include <signal.h>

#include <memory>
#endif

namespace sorvik::view::core::fatal_signal {

#if defined(__linux__)
namespace {

void (*last_word_of)(int) = nullptr;

constexpr int fatal_signals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

// The stack the handler runs on, for as long as its thread lives.
class signal_stack {
public:
    signal_stack() = default;
    signal_stack(const signal_stack&) = delete;
    signal_stack& operator=(const signal_stack&) = delete;
    ~signal_stack() {
        if (memory) {
            stack_t off{};
            off.ss_flags = SS_DISABLE;
            ::sigaltstack(&off, nullptr);
        }
    }
    void take() {
        if (memory) {
            return;
        }
        memory = std::make_unique<char[]>(size);
        stack_t stack{};
        stack.ss_sp = memory.get();
        stack.ss_size = size;
        if (::sigaltstack(&stack, nullptr) != 0) {
            memory.reset();
        }
    }

private:
    static constexpr std::size_t size = 64 * 1024;
    std::unique_ptr<char[]> memory;
};

void on_signal(int signal) {
    if (last_word_of != nullptr) {
        last_word_of(signal);
    }
    // The default action, for this signal and any of the same kind later:
    // raised now, it ends the process as soon as this handler returns (it is
    // blocked until then), whether it came from a fault or from outside.
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

}  // namespace

void on_fatal_signal(void (*last_word)(int signal)) {
    last_word_of = last_word;
    struct sigaction action {};
    action.sa_handler = on_signal;
    action.sa_flags = SA_ONSTACK;
    ::sigemptyset(&action.sa_mask);
    for (const int signal : fatal_signals) {
        ::sigaction(signal, &action, nullptr);
    }
    prepare_thread();
}

void prepare_thread() {
    thread_local signal_stack stack;
    stack.take();
}
#else
void on_fatal_signal(void (* /*last_word*/)(int)) {}
void prepare_thread() {}
#endif

}  // namespace sorvik::view::core::fatal_signal
