/*
 * Copies one JSON value over another while keeping the strings, arrays and map nodes the target
 * already owns. It walks both values together as long as type, keys and lengths agree, and falls
 * back to a plain copy of the part where they differ, so the result equals the source either way.
 */
#include <sorvik/gateway/json_assign.hpp>

#include <nlohmann/json.hpp>

namespace sorvik::gateway {

using json = nlohmann::json;

namespace {

// Objects here are maps sorted by key, so walking both in step finds any difference: {a, b}
// against {a, c} fails at the second pair.
bool same_keys(const json::object_t& a, const json::object_t& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
        if (i->first != j->first) {
            return false;
        }
    }
    return true;
}

}  // namespace

void assign_reusing(json& target, const json& source) {
    if (&target == &source) {
        return;
    }
    if (target.type() != source.type()) {
        target = source;
        return;
    }
    switch (source.type()) {
    case json::value_t::object: {
        auto& to = target.get_ref<json::object_t&>();
        const auto& from = source.get_ref<const json::object_t&>();
        if (!same_keys(to, from)) {
            target = source;
            return;
        }
        auto j = from.begin();
        for (auto i = to.begin(); i != to.end(); ++i, ++j) {
            assign_reusing(i->second, j->second);
        }
        return;
    }
    case json::value_t::array: {
        auto& to = target.get_ref<json::array_t&>();
        const auto& from = source.get_ref<const json::array_t&>();
        if (to.size() != from.size()) {
            target = source;
            return;
        }
        for (std::size_t k = 0; k < to.size(); ++k) {
            assign_reusing(to[k], from[k]);
        }
        return;
    }
    case json::value_t::string: target.get_ref<json::string_t&>() = source.get_ref<const json::string_t&>(); return;
    default: target = source; return;
    }
}

}  // namespace sorvik::gateway
