#pragma once
// Test helpers for the Vareknet device client and manager: a recording vault
// target and an executor thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <atomic>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <nlohmann/json.hpp>
#include <sorvik/protocol/unit.hpp>
#include <sorvik/test_support/time_scale.hpp>

namespace sorvik::device::vareknet::testing {

struct vault_call {
    std::string kind;  // add, remove, update
    std::string serial;
    std::string interface;
    std::string model;
    nlohmann::json device;
    nlohmann::json product;
    nlohmann::json exhaustive_device;
    nlohmann::json exhaustive_product;
};

// Stands in for the vault behind a handle: records every call and dumps every
// document (as the real vault does when it emits events).
class recording_vault {
public:
    // The unit chosen for a unit's category; 255 (none chosen) unless a test sets one.
    std::uint8_t default_unit(std::uint8_t unit) const {
        const std::uint8_t chosen = chosen_unit.load();
        return chosen != 255 && sorvik::protocol::category_of_unit(unit) == sorvik::protocol::category_of_unit(chosen)
                   ? chosen
                   : 255;
    }
    std::atomic<std::uint8_t> chosen_unit{255};

    void add(const std::string& serial, const std::string& interface, const std::string& model,
             const nlohmann::json& device, const nlohmann::json& product, const nlohmann::json& exhaustive_device,
             const nlohmann::json& exhaustive_product) {
        (void)device.dump();
        (void)product.dump();
        (void)exhaustive_device.dump();
        (void)exhaustive_product.dump();
        push({"add", serial, interface, model, device, product, exhaustive_device, exhaustive_product});
    }
    void remove(const std::string& serial, const std::string& interface) {
        push({"remove", serial, interface, "", nullptr, nullptr, nullptr, nullptr});
    }
    void update(const std::string& serial, const std::string& interface, const nlohmann::json& patch,
                const nlohmann::json& exhaustive_patch) {
        (void)patch.dump();
        (void)exhaustive_patch.dump();
        push({"update", serial, interface, "", patch, nullptr, exhaustive_patch, nullptr});
    }

    std::vector<vault_call> calls() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    std::vector<vault_call> calls_of(const std::string& kind) const {
        std::vector<vault_call> out;
        for (const auto& c : calls()) {
            if (c.kind == kind) {
                out.push_back(c);
            }
        }
        return out;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.clear();
    }
    bool wait(const std::function<bool(const std::vector<vault_call>&)>& pred,
              std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) const {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, sorvik::test_support::scaled(timeout), [&] { return pred(calls_); });
    }

private:
    void push(vault_call call) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            calls_.push_back(std::move(call));
        }
        changed_.notify_all();
    }

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<vault_call> calls_;
};

inline std::size_t count_calls(const std::vector<vault_call>& calls, const std::string& kind,
                               const std::string& serial = "") {
    std::size_t n = 0;
    for (const auto& c : calls) {
        n += c.kind == kind && (serial.empty() || c.serial == serial) ? 1 : 0;
    }
    return n;
}

// One io_context served by one thread, as the manager's pool.
class executor_thread {
public:
    executor_thread() : thread_([this] { io_.run(); }) {}
    ~executor_thread() { join(); }
    executor_thread(const executor_thread&) = delete;
    executor_thread& operator=(const executor_thread&) = delete;

    asio::any_io_executor executor() { return io_.get_executor(); }
    asio::io_context& context() { return io_; }

    // Runs f on the executor and waits for it.
    template <class F>
    auto run(F f) -> decltype(f()) {
        std::packaged_task<decltype(f())()> task(std::move(f));
        auto result = task.get_future();
        asio::post(io_, [&task] { task(); });
        return result.get();
    }

    // Polls pred on the executor until it holds, at most timeout.
    bool wait(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) {
        const auto end = std::chrono::steady_clock::now() + sorvik::test_support::scaled(timeout);
        while (std::chrono::steady_clock::now() < end) {
            if (run([&] { return pred(); })) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return run([&] { return pred(); });
    }

    // Runs what is queued, then abandons whatever still waits (timers).
    void join() {
        if (thread_.joinable()) {
            run([] {});
            guard_.reset();
            io_.stop();
            thread_.join();
        }
    }

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_{io_.get_executor()};
    std::thread thread_;
};

}  // namespace sorvik::device::vareknet::testing
