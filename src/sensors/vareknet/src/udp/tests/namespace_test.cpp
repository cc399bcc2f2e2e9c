// Discovery through the real interface table and a real broadcast, inside a
// network namespace of the test's own (nothing reaches the host's networks).
#include <gtest/gtest.h>

#if defined(__linux__)

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <sorvik/vareknet/udp/broadcast.hpp>
#include <sorvik/vareknet/udp/client.hpp>

#include "discovery_responder.hpp"
#include <sorvik/test_support/time_scale.hpp>

namespace {

// The child's exit code for a setup that is impossible here, kept apart from 0 for success and 1
// for failure.
constexpr int skip_code = 77;

bool write_file(const char* path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    return static_cast<bool>(out);
}

// A namespace of our own: as root a network namespace; otherwise a user
// namespace first.
bool enter_namespace() {
    if (::unshare(CLONE_NEWNET) == 0) {
        return true;
    }
    // The ids must be read before unshare: in a new user namespace without a map they no longer
    // show the outer values.
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
        return false;
    }
    // Without privileges in the outer namespace, the kernel accepts a gid_map only after setgroups
    // has been denied.
    write_file("/proc/self/setgroups", "deny");
    // Each map line reads inside id, outside id, count: for uid 1000, "0 1000 1" makes that one
    // user root inside.
    return write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") &&
           write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
}

// The address, netmask and broadcast requests all read a sockaddr from the same union in ifreq, so
// filling ifr_addr serves all three. Copying at most IFNAMSIZ - 1 characters into the zeroed
// struct keeps the name terminated.
bool set_address(int fd, unsigned long request, const char* name, const char* address) {
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
    auto* in = reinterpret_cast<sockaddr_in*>(&ifr.ifr_addr);
    in->sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &in->sin_addr);
    return ::ioctl(fd, request, &ifr) == 0;
}

// Loopback up, plus 10.201.0.1/24 on it with its broadcast address.
bool configure_loopback() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        return false;
    }
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    // The current flags are read first so that IFF_UP is added to them and the others stay as they
    // are.
    bool ok = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    // The alias lo:1 leaves the address of lo itself alone. Its address comes first, since the
    // netmask and the broadcast address are set on an alias that must already exist.
    ok = ok && set_address(fd, SIOCSIFADDR, "lo:1", "10.201.0.1");
    ok = ok && set_address(fd, SIOCSIFNETMASK, "lo:1", "255.255.255.0");
    ok = ok && set_address(fd, SIOCSIFBRDADDR, "lo:1", "10.201.0.255");
    ::close(fd);
    return ok;
}

// Runs in the child, inside the namespace: 0 when the scan found the server.
int scan_in_namespace() {
    if (!enter_namespace()) {
        std::cerr << "cannot create a network namespace: " << std::strerror(errno) << "\n";
        return skip_code;
    }
    if (!configure_loopback()) {
        std::cerr << "cannot configure loopback in the namespace: " << std::strerror(errno) << "\n";
        return skip_code;
    }
    std::vector<std::string> broadcast;
    for (const auto& a : sorvik::vareknet::utils::broadcast_addresses()) {
        broadcast.push_back(a.to_string());
    }
    // The list must hold exactly the alias's broadcast address; anything else is a failure of the
    // test, not a reason to skip.
    if (broadcast != std::vector<std::string>{"10.201.0.255"}) {
        std::cerr << "unexpected broadcast list:";
        for (const auto& b : broadcast) {
            std::cerr << " " << b;
        }
        std::cerr << "\n";
        return 1;
    }
    sorvik::vareknet::testing::discovery_responder responder(0, "NSHUB01", "namespace hub", 2, "0.0.0.0");
    asio::io_context io;
    // Keeps run() from returning before the first handler is posted.
    auto guard = asio::make_work_guard(io);
    std::thread thread([&] { io.run(); });
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> found;
    auto udp = std::make_shared<sorvik::vareknet::udp::client>(io.get_executor(), responder.port());
    udp->init([&](const std::string& host, std::uint16_t port, const std::string& name, const std::string& serial,
                  std::uint8_t devices) {
        // The callback comes from the thread that runs io, while the test waits on found in this
        // one.
        std::lock_guard<std::mutex> lock(mutex);
        found.push_back(host + " " + std::to_string(port) + " " + name + " " + serial + " " + std::to_string(devices));
        changed.notify_all();
    });
    asio::post(io, [&] {
        udp->start();
        udp->scan();
    });
    bool got = false;
    {
        std::unique_lock<std::mutex> lock(mutex);
        got = changed.wait_for(lock, sorvik::test_support::scaled(std::chrono::seconds(3)),
                               [&] { return !found.empty(); });
    }
    // Stop is posted first and the guard dropped next, so run() handles the stop and returns when
    // no work is left. The join must come before found, mutex and changed go out of scope, since
    // the callback refers to them.
    asio::post(io, [&] { udp->stop(); });
    guard.reset();
    thread.join();
    const std::string expected = "10.201.0.1 " + std::to_string(responder.port()) + " namespace hub NSHUB01 2";
    // The thread has been joined, so found needs no lock here; front() is reached only when got
    // says there is an entry.
    if (!got || found.front() != expected) {
        std::cerr << "scan result: " << (got ? found.front() : std::string("nothing")) << ", expected " << expected
                  << "\n";
        return 1;
    }
    return 0;
}

TEST(vareknet_namespace, broadcast_scan_finds_a_server_in_a_private_network) {
    // The namespace change stays in the child, so the other tests keep the host's network. The
    // forked child has a single thread, which unshare needs in order to create a user namespace.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child must end here with _exit: returning would let it go on running the test program
    // alongside the parent.
    if (child == 0) {
        ::_exit(scan_in_namespace());
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == skip_code) {
        GTEST_SKIP() << "no network namespace can be created here; the same scan is covered on loopback with an "
                        "injected broadcast list";
    }
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace

#endif
