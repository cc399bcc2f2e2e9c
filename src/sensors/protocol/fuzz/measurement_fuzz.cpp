// Raw sensor replies, calibration-point records, unit names and point JSON all come from
// outside the program: none of them may crash the measurement model or break its contracts.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "sorvik/protocol/calibration.hpp"
#include "sorvik/protocol/conversion.hpp"
#include "sorvik/protocol/unit.hpp"

using namespace sorvik::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    // Layout: chip id (2 bytes, little-endian), raw count, then raw bytes followed by calibration bytes.
    const chip_id id = static_cast<chip_id>(data[0] | (data[1] << 8));
    const std::size_t rest = size - 3;
    const std::size_t raw_count = std::min<std::size_t>(data[2], rest);
    const std::vector<std::uint8_t> raw(data + 3, data + 3 + raw_count);
    const std::vector<std::uint8_t> cal(data + 3 + raw_count, data + size);

    quantity out = quantity::from_unsigned(0xAB, 0x12345678);
    const quantity before = out;
    const bool ok = convert_raw(out, id, raw.data(), static_cast<std::uint8_t>(raw.size()), cal.data(),
                                static_cast<std::uint8_t>(std::min<std::size_t>(cal.size(), 255)));
    if (ok) {
        if (out.is_error() || out.unit != default_unit(id)) std::abort();
    } else if (!(out == before) && (!out.is_error() || out.unit != default_unit(id))) {
        std::abort();
    }

    // Calibration of the reading with points taken from the same bytes.
    point_array points;
    std::vector<std::uint8_t> record(data + 3, data + size);
    record.resize(points_record_size, 0);
    if (!points_from_bytes(record, points)) std::abort();
    const quantity corrected = apply_calibration(out, points);
    if (out.is_error() && !(corrected == out)) std::abort();

    // The tail as text: unit names and point documents.
    const std::string_view text(reinterpret_cast<const char*>(data + 3), size - 3);
    (void)unit_from_string(static_cast<unit_category>(data[0] % 12), text);
    const nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
    if (!doc.is_discarded()) {
        if (is_valid_points_json(doc)) {
            for (const auto& element : doc) (void)point_from_json(element);
        }
        (void)point_from_json(doc);
    }
    (void)points_to_json(points, static_cast<unit>(data[1]), static_cast<unit>(data[2]), true);
    return 0;
}
