#pragma once
// Pairs of actions as lockable objects, so a standard scoped guard runs the
// tear-down when a scope ends (also by an exception).

#include <functional>
#include <utility>

namespace sorvik::common {

// Runs lock on lock(), unlock on unlock(); no state of its own. Use with std::lock_guard.
class locker {
public:
    locker() = default;
    locker(std::function<void()> lock_action, std::function<void()> unlock_action)
        : lock_action_(std::move(lock_action)), unlock_action_(std::move(unlock_action)) {}

    void lock() {
        if (lock_action_) {
            lock_action_();
        }
    }
    void unlock() {
        if (unlock_action_) {
            unlock_action_();
        }
    }

private:
    std::function<void()> lock_action_;
    std::function<void()> unlock_action_;
};

// A set-up that may refuse and a tear-down that runs only after a successful
// set-up. Use try_lock(), then std::lock_guard(..., std::adopt_lock), or
// std::unique_lock(..., std::try_to_lock).
class try_locker {
public:
    try_locker() = default;
    try_locker(std::function<bool()> try_lock_action, std::function<void()> unlock_action)
        : try_lock_action_(std::move(try_lock_action)), unlock_action_(std::move(unlock_action)) {}

    try_locker(try_locker&& other) noexcept
        : try_lock_action_(std::move(other.try_lock_action_)),
          unlock_action_(std::move(other.unlock_action_)),
          held_(std::exchange(other.held_, false)) {}
    try_locker& operator=(try_locker&& other) noexcept {
        if (this != &other) {
            try_lock_action_ = std::move(other.try_lock_action_);
            unlock_action_ = std::move(other.unlock_action_);
            held_ = std::exchange(other.held_, false);
        }
        return *this;
    }
    try_locker(const try_locker&) = delete;
    try_locker& operator=(const try_locker&) = delete;

    bool try_lock() {
        if (try_lock_action_ && !try_lock_action_()) {
            return false;
        }
        held_ = true;
        return true;
    }

    void unlock() {
        if (!held_) {
            return;
        }
        if (unlock_action_) {
            unlock_action_();
        }
        held_ = false;
    }

    bool held() const { return held_; }

private:
    std::function<bool()> try_lock_action_;
    std::function<void()> unlock_action_;
    bool held_ = false;
};

}  // namespace sorvik::common
