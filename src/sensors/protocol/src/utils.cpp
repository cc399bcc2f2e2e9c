/*
 * Turns measured quantities into text and holds the small lookup rules for separators,
 * thermocouple colours, serial numbers and product names. append_quantity_value does the number
 * formatting, with a locale-based fallback for very long fractions, and format_quantity_value
 * wraps it. The serial checks build on each other: placeholders are refused first, then a serial
 * must match the numeric, letter or simulated form. Apart from two locales built on first use, the
 * functions share no state and can be called in any order.
 */
#include "sorvik/protocol/utils.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <locale>

#include <fmt/format.h>

#include <sorvik/common/string.hpp>

#include "protocol_log.hpp"

namespace sorvik::protocol {

namespace {

// Numeric punctuation with a chosen decimal point and no digit grouping.
class numpunct : public std::numpunct<char> {
public:
    // A reference count of 0 hands the facet to the locale, which deletes it; this is why the
    // plain new in the two functions below needs no matching delete.
    explicit numpunct(char decimal) : std::numpunct<char>(std::size_t{0}), decimal_(decimal) {}

protected:
    char do_decimal_point() const override { return decimal_; }
    char do_thousands_sep() const override { return ','; }
    // Empty grouping turns digit grouping off, so the ',' separator above is not written and
    // cannot be mistaken for a decimal comma.
    std::string do_grouping() const override { return {}; }

private:
    char decimal_;
};

const std::locale& comma_locale() {
    // Built once, on first use, with thread-safe initialisation. Only the numeric punctuation
    // differs from the classic locale.
    static const std::locale loc(std::locale::classic(), new numpunct(','));
    return loc;
}

const std::locale& point_locale() {
    static const std::locale loc(std::locale::classic(), new numpunct('.'));
    return loc;
}

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

bool is_digits(std::string_view text) noexcept {
    // Empty text is not a number, so a lone letter fails is_letter_serial, which passes the rest
    // of the serial here.
    if (text.empty()) return false;
    for (char c : text) {
        if (!is_digit(c)) return false;
    }
    return true;
}

bool is_ascii_letter(char c) noexcept { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The two guards that the numeric and letter checks share.
bool serial_length_ok(std::string_view serial) {
    if (serial.empty()) {
        SORVIK_LOG_INFO("serial is empty");
        return false;
    }
    if (serial.size() > max_serial_length) {
        SORVIK_LOG_INFO("serial({}) is too long. Maximum size is ({})", common::string::clip(serial),
                        max_serial_length);
        return false;
    }
    return true;
}

// Returns -1 at the first character that is not a hex digit; either letter case is accepted. "ff"
// gives 15 * 16 + 15 = 255.
int hex_pair(std::string_view pair) noexcept {
    int value = 0;
    for (char c : pair) {
        int d;
        if (c >= '0' && c <= '9') {
            d = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            d = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            d = c - 'A' + 10;
        } else {
            return -1;
        }
        value = value * 16 + d;
    }
    return value;
}

// The general path: any digit count the formatter accepts, through a locale whose
// decimal point is the chosen one. Kept for digit counts beyond the fast path.
std::string format_float_localized(float value, unsigned digits, bool decimal_comma) {
    try {
        return fmt::format(decimal_comma ? comma_locale() : point_locale(), "{:.{}Lf}", value, digits);
    } catch (const std::exception& e) {
        // A digit count beyond what the formatter takes (a bad setting) must not end the logging run.
        SORVIK_LOG_WARNING("cannot format value with {} digits: {}", digits, e.what());
        return {};
    }
}

}  // namespace

// Appends to out, so one string can be reused for many values. digits and decimal_comma affect
// floats only, and a type byte outside the known ones gives "unknown".
void append_quantity_value(std::string& out, const quantity& q, unsigned digits, bool decimal_comma) {
    // Widest fast-path text: sign, 39 integer digits of the largest float, the point
    // and the decimals.
    constexpr unsigned fast_digits = 64;
    // The longest float text is 1 + 39 + 1 + 64 = 105 characters and the buffer has 112, so the
    // to_chars calls below cannot run out of room and their error code is not examined.
    char buffer[48 + fast_digits];
    switch (q.type) {
    case to_byte(quantity_type::float_value): {
        if (digits > fast_digits) {
            out += format_float_localized(q.as_float(), digits, decimal_comma);
            return;
        }
        // Correctly rounded from the float's exact value, as the locale-aware
        // formatter does, without a locale or an allocation per value.
        const auto result = std::to_chars(buffer, buffer + sizeof buffer, q.as_float(), std::chars_format::fixed,
                                          static_cast<int>(digits));
        // to_chars writes '.' whatever the locale, so the point is swapped afterwards: 21.456 with
        // 2 digits becomes "21.46", then "21,46". With 0 digits there is no point to find, and
        // infinities or NaN pass through the loop unchanged.
        if (decimal_comma && digits != 0) {
            for (char* p = buffer; p != result.ptr; ++p) {
                if (*p == '.') {
                    *p = ',';
                    break;
                }
            }
        }
        out.append(buffer, result.ptr);
        return;
    }
    case to_byte(quantity_type::unsigned_value): {
        const auto result = std::to_chars(buffer, buffer + sizeof buffer, q.as_unsigned());
        out.append(buffer, result.ptr);
        return;
    }
    case to_byte(quantity_type::signed_value): {
        const auto result = std::to_chars(buffer, buffer + sizeof buffer, q.as_signed());
        out.append(buffer, result.ptr);
        return;
    }
    case to_byte(quantity_type::error): out += error_text(q.error_code()); return;
    default: out += "unknown"; return;
    }
}

std::string format_quantity_value(const quantity& q, unsigned digits, bool decimal_comma) {
    std::string text;
    append_quantity_value(text, q, digits, decimal_comma);
    return text;
}

// Only the value 2 selects the comma; any other setting means a point.
bool is_decimal_comma(decimal_point setting) noexcept { return setting == 2; }

std::string separator_text(separator setting) {
    switch (setting) {
    case 1: return ";";
    case 2: return "\t";
    default: return ",";
    }
}

std::string separator_text_spaced(separator setting) {
    switch (setting) {
    case 1: return "; ";
    // A tab gets no extra space, unlike the other two separators.
    case 2: return "\t";
    default: return ", ";
    }
}

// Setting 0 separates fields with a comma, so a decimal comma would make the single value "21,46"
// read as two fields.
bool separators_conflict(separator setting, bool decimal_comma) noexcept { return setting == 0 && decimal_comma; }

std::string thermocouple_color_iec(thermocouple_type type) {
    static constexpr std::array<const char*, 8> colors = {"#40ab45", "#000000", "#794205", "#fac9e1",
                                                          "#e38538", "#6a3f92", "#808080", "#e38538"};
    // The type is used directly as an index, so the order of the table matters, and a type past
    // its end falls back to black.
    return type < colors.size() ? colors[type] : "#000000";
}

std::string thermocouple_color_ansi(thermocouple_type type) {
    static constexpr std::array<const char*, 8> colors = {"#ffff00", "#000000", "#2350a0", "#e2811f",
                                                          "#3f8d3e", "#d9018b", "#808080", "#3f8d3e"};
    return type < colors.size() ? colors[type] : "#000000";
}

// Picks white or black text from the weighted brightness of a "#rrggbb" background; any other
// shape gives black. "#2350a0" is 35, 80, 160, which weighs about 75.7 and gets white text, while
// "#ffff00" weighs about 225.9 and gets black.
std::string contrast_text_color(std::string_view background) {
    if (background.size() != 7 || background[0] != '#') return "#000000";
    const int r = hex_pair(background.substr(1, 2));
    const int g = hex_pair(background.substr(3, 2));
    const int b = hex_pair(background.substr(5, 2));
    // A pair that is not hexadecimal reads as a light background: black text.
    if (r < 0 || g < 0 || b < 0) return "#000000";
    const double luma = (0.299 * r + 0.587 * g) + 0.114 * b;
    // Rounding comes before the comparison, so 127.5 becomes 128 and already counts as light.
    return std::round(luma) < 128.0 ? "#ffffff" : "#000000";
}

// Exact, case-sensitive matches. The serial checks below test this first because "000001" consists
// of digits alone and could otherwise pass as a numeric serial.
bool is_placeholder_serial(std::string_view serial) {
    return serial == "000001" || serial == "UNDEF" || serial == "REDEF";
}

bool is_numeric_serial(std::string_view serial) {
    if (is_placeholder_serial(serial)) return false;
    if (!serial_length_ok(serial)) return false;
    return is_digits(serial);
}

bool is_letter_serial(std::string_view serial) {
    if (is_placeholder_serial(serial)) return false;
    if (!serial_length_ok(serial)) return false;
    // The length check above has already refused an empty serial, so reading serial[0] is in
    // range. "A1234" matches; "AB123" does not.
    return is_ascii_letter(serial[0]) && is_digits(serial.substr(1));
}

bool is_sim_serial(std::string_view serial) {
    if (is_placeholder_serial(serial)) return false;
    // "SIM" plus exactly four digits, as in "SIM1234".
    return serial.size() == 7 && serial.substr(0, 3) == "SIM" && is_digits(serial.substr(3));
}

bool is_valid_serial(std::string_view serial) {
    if (is_placeholder_serial(serial)) return false;
    // No serial can match two of these forms, so the order does not affect the result. An empty or
    // overlong serial is logged by both the numeric and the letter check.
    return is_numeric_serial(serial) || is_letter_serial(serial) || is_sim_serial(serial);
}

bool is_vcp_product(std::string_view product) { return product.starts_with("VCP-"); }

bool is_cal_product(std::string_view product) { return product.ends_with("-CAL"); }

bool is_zam120_product(std::string_view product) { return product == "USB-ZAM120" || product == "VCP-ZAM120"; }

// Matches whole names, so a new variant is not recognised until it is added to the table;
// has_kz_support and zam_version depend on this.
bool is_zam220_product(std::string_view product) {
    static constexpr std::array<std::string_view, 8> names = {"USB-ZAM220",      "VCP-ZAM220",     "USB-ZAM220t",
                                                              "VCP-ZAM220t",     "USB-ZAM220-CAL", "VCP-ZAM220-CAL",
                                                              "USB-ZAM220t-CAL", "VCP-ZAM220t-CAL"};
    for (auto n : names) {
        if (n == product) return true;
    }
    return false;
}

bool has_kz_support(std::string_view product, chip_id id) {
    return is_zam220_product(product) && id == chips::co2_instant;
}

// The version is not the number in the product name: a 120 gives "100", a 220 gives "200" and a
// 320 gives "300". An unknown product gives an empty string.
std::string zam_version(std::string_view product) {
    if (is_zam120_product(product)) return "100";
    if (is_zam220_product(product)) return "200";
    if (product == "VCP-ZAM320" || product == "VCP-ZAM320-CAL") return "300";
    return {};
}

// Product support is necessary but not sufficient: virtual chips and the two CO2 channels named
// here are excluded even on a supporting product.
bool channel_has_user_calibration(bool product_supports, chip_id id) noexcept {
    return product_supports && !is_virtual_chip_id(id) && id != chips::co2_filtered && id != chips::co2_instant;
}

// One exact spelling is mapped to a variant that differs only in letter case, so both compare
// equal afterwards; other names are returned unchanged.
std::string normalize_manufacturer(std::string_view manufacturer) {
    if (manufacturer == "Sorvik Technologies inc.") return "Sorvik technologies inc.";
    return std::string(manufacturer);
}

}  // namespace sorvik::protocol
