// Address ranking, backoff and UTF-8 clean-up: no logging, no state.
#include <sorvik/device/vareknet/utils.hpp>

#include <array>
#include <limits>
#include <system_error>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>

namespace sorvik::device::vareknet::utils {

namespace {

// The error_code overload reports bad text through the result instead of an exception; out is
// meaningful only when this returns true.
bool parse_address(const std::string& text, asio::ip::address& out) {
    std::error_code error;
    out = asio::ip::make_address(text, error);
    return !error;
}

bool is_link_local(const asio::ip::address& address) {
    if (address.is_v4()) {
        const auto bytes = address.to_v4().to_bytes();
        return bytes[0] == 169 && bytes[1] == 254;
    }
    const auto bytes = address.to_v6().to_bytes();
    return bytes[0] == 0xFE && (bytes[1] & 0xC0) == 0x80;
}

// IPv4 before IPv6; IPv4 by value; IPv6 by bytes, then scope id.
bool address_less(const asio::ip::address& a, const asio::ip::address& b) {
    // Mixed families must be settled first, because to_v4 throws on an IPv6 address.
    if (a.is_v4() != b.is_v4()) {
        return a.is_v4();
    }
    if (a.is_v4()) {
        return a.to_v4().to_uint() < b.to_v4().to_uint();
    }
    const auto a6 = a.to_v6();
    const auto b6 = b.to_v6();
    const auto ab = a6.to_bytes();
    const auto bb = b6.to_bytes();
    if (ab != bb) {
        return ab < bb;
    }
    return a6.scope_id() < b6.scope_id();
}

}  // namespace

// Host names and empty text do not parse and therefore give false.
bool is_link_local(const std::string& address) {
    asio::ip::address parsed;
    return parse_address(address, parsed) && is_link_local(parsed);
}

bool is_direct_link(const std::string& peer, const std::string& local) {
    return is_link_local(peer) && is_link_local(local);
}

// Finds which local address the system would use to reach host, by connecting a UDP socket and
// reading its own endpoint; no packet is sent. Host must be an address literal, since no name
// lookup is done, and every failure comes back as an empty string.
std::string local_address_for(const std::string& host, std::uint16_t port) {
    asio::ip::address target;
    if (!parse_address(host, target)) {
        return {};
    }
    // Creating the context and the socket has no error_code form and can throw, for example when
    // descriptors run out; the handler turns that into the same empty result.
    try {
        asio::io_context context;
        asio::ip::udp::socket socket(context);
        std::error_code error;
        // The socket's family has to match the target's, or the connect would fail.
        socket.open(target.is_v4() ? asio::ip::udp::v4() : asio::ip::udp::v6(), error);
        if (error) {
            return {};
        }
        socket.connect(asio::ip::udp::endpoint(target, port), error);
        if (error) {
            return {};
        }
        const auto local = socket.local_endpoint(error);
        if (error) {
            return {};
        }
        return local.address().to_string();
    } catch (...) {
        return {};
    }
}

// The host is tested first, so a socket is opened only for a link-local peer.
bool would_be_direct(const std::string& host, std::uint16_t port) {
    return is_link_local(host) && is_link_local(local_address_for(host, port));
}

// Lower is better: 0 for link-local on a direct link, 1 for any other IP address, 2 for link-local
// not known to be direct, 3 for text that is not an address.
int address_tier(const std::string& address, bool direct) {
    asio::ip::address parsed;
    if (!parse_address(address, parsed)) {
        return 3;
    }
    if (is_link_local(parsed)) {
        return direct ? 0 : 2;
    }
    return 1;
}

// Compares by tier, then by address within a tier. Gives false for equal inputs, so it can serve
// as a strict ordering.
bool is_preferred(const std::string& a, bool a_direct, const std::string& b, bool b_direct) {
    const int ta = address_tier(a, a_direct);
    const int tb = address_tier(b, b_direct);
    if (ta != tb) {
        return ta < tb;
    }
    asio::ip::address pa;
    asio::ip::address pb;
    if (parse_address(a, pa) && parse_address(b, pb)) {
        return address_less(pa, pb);
    }
    // Reached only when both are in tier 3, as the lower tiers hold nothing but text that parses.
    return a < b;
}

// Computes interval * factor^n, capped at max.
std::chrono::milliseconds backoff_delay(std::uint64_t n, std::chrono::milliseconds interval, std::uint32_t factor,
                                        std::chrono::milliseconds max) {
    // Tested before n, so that even the first delay respects the cap: an interval of 400000 with a
    // max of 300000 gives 300000.
    if (interval >= max) {
        return max;
    }
    if (n == 0 || factor < 2) {
        return interval;
    }
    const std::int64_t limit = max.count();
    std::int64_t d = interval.count();
    for (std::uint64_t i = 0; i < n; ++i) {
        // Dividing the limit avoids forming a product that could overflow. With limit 300000 and
        // factor 2, a d of 256000 exceeds 150000 and ends the loop. As factor is at least 2 here,
        // a positive interval leaves within 63 rounds however large n is.
        if (d > limit / static_cast<std::int64_t>(factor)) {
            return max;
        }
        d *= static_cast<std::int64_t>(factor);
        if (d >= limit) {
            return max;
        }
    }
    return std::chrono::milliseconds(d);
}

std::string valid_utf8(std::string_view text) {
    static constexpr std::string_view replacement = "\xEF\xBF\xBD";
    std::string out;
    // Only a starting capacity: the result can be longer, since one bad byte becomes a three-byte
    // mark.
    out.reserve(text.size());
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    std::size_t i = 0;
    while (i < size) {
        const unsigned char lead = bytes[i];
        if (lead < 0x80) {
            out.push_back(static_cast<char>(lead));
            ++i;
            continue;
        }
        std::size_t length = 0;
        // These bounds apply to the second byte alone, where UTF-8 narrows the range for some
        // leads; later bytes use 80 to BF.
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0) {
                low = 0xA0;  // no overlong forms
            } else if (lead == 0xED) {
                high = 0x9F;  // no surrogates
            }
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) {
                low = 0x90;
            } else if (lead == 0xF4) {
                high = 0x8F;  // nothing above U+10FFFF
            }
        }
        // The lead cannot start a sequence: a stray continuation byte, C0 or C1, or F5 and above.
        if (length == 0) {
            out.append(replacement);
            ++i;
            continue;
        }
        // Replace the longest valid prefix of a broken sequence by one mark.
        std::size_t taken = 1;
        bool complete = true;
        for (std::size_t k = 1; k < length; ++k) {
            if (i + k >= size) {
                complete = false;
                break;
            }
            const unsigned char next = bytes[i + k];
            const unsigned char lo = k == 1 ? low : 0x80;
            const unsigned char hi = k == 1 ? high : 0xBF;
            if (next < lo || next > hi) {
                complete = false;
                break;
            }
            ++taken;
        }
        if (complete) {
            out.append(text.substr(i, length));
        } else {
            out.append(replacement);
        }
        // The byte that broke a sequence is not counted in taken, so it is read again as a lead:
        // E2 82 7A gives one mark and then keeps the z.
        i += taken;
    }
    return out;
}

}  // namespace sorvik::device::vareknet::utils
