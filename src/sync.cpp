#include "sync.h"

#include "platform/clock.h"

#include <chrono>
#include <cstdio>

namespace qs::sync {

namespace {

constexpr int64_t ms_per_day = 86'400'000;

int64_t floor_div(int64_t a, int64_t b) {
    const int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

struct Civil {
    int64_t year;
    int64_t month;
    int64_t day;
};

// Howard Hinnant's civil_from_days: eras of 400 years, years starting on 1 March.
Civil civil_from_days(int64_t days) {
    const int64_t z = days + 719'468;
    const int64_t era = floor_div(z, 146'097);
    const int64_t doe = z - era * 146'097;
    const int64_t yoe = (doe - doe / 1'460 + doe / 36'524 - doe / 146'096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t day = doy - (153 * mp + 2) / 5 + 1;
    const int64_t month = mp < 10 ? mp + 3 : mp - 9;
    return {yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

// A signed decimal field: optional "+" or "-", then digits only, the sign
// taking one of the field's places.
std::optional<int64_t> read_field(std::string_view text, std::size_t at, std::size_t size) {
    std::string_view field = text.substr(at, size);
    bool negative = false;
    if (field.front() == '+' || field.front() == '-') {
        negative = field.front() == '-';
        field.remove_prefix(1);
    }
    if (field.empty()) return std::nullopt;
    int64_t value = 0;
    for (const char c : field) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return negative ? -value : value;
}

}  // namespace

std::string iso_from_ms(int64_t ms) {
    const int64_t days = floor_div(ms, ms_per_day);
    // From the remainder, not ms - days * ms_per_day, which overflows near the
    // lowest count.
    const int64_t rest = ms % ms_per_day;
    const int64_t in_day = rest < 0 ? rest + ms_per_day : rest;
    const Civil date = civil_from_days(days);
    char text[64];
    std::snprintf(text, sizeof text, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld.%03lldZ",
                  static_cast<long long>(date.year), static_cast<long long>(date.month),
                  static_cast<long long>(date.day), static_cast<long long>(in_day / 3'600'000),
                  static_cast<long long>(in_day / 60'000 % 60), static_cast<long long>(in_day / 1'000 % 60),
                  static_cast<long long>(in_day % 1'000));
    return text;
}

std::optional<int64_t> ms_from_iso(std::string_view text) {
    if (text.size() < 20 || text[4] != '-' || text[10] != 'T' || text.back() != 'Z') return std::nullopt;
    // The separators at 7, 13 and 16 are not checked, but a byte of a
    // multi-byte character there would be cut by its neighbouring field.
    for (const std::size_t at : {7, 13, 16}) {
        if (static_cast<unsigned char>(text[at]) >= 0x80) return std::nullopt;
    }
    const auto year = read_field(text, 0, 4);
    const auto month = read_field(text, 5, 2);
    const auto day = read_field(text, 8, 2);
    const auto hour = read_field(text, 11, 2);
    const auto minute = read_field(text, 14, 2);
    const auto second = read_field(text, 17, 2);
    if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
    int64_t millis = 0;
    if (text.size() != 20) {
        if (text.size() != 24 || text[19] != '.') return std::nullopt;
        const auto fraction = read_field(text, 20, 3);
        if (!fraction) return std::nullopt;
        millis = *fraction;
    }
    return days_from_civil(*year, *month, *day) * ms_per_day + *hour * 3'600'000 + *minute * 60'000 +
           *second * 1'000 + millis;
}

// Howard Hinnant's days_from_civil.
int64_t days_from_civil(int64_t year, int64_t month, int64_t day) {
    const int64_t y = month <= 2 ? year - 1 : year;
    const int64_t era = floor_div(y, 400);
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * ((month + 9) % 12) + 2) / 5 + day - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146'097 + doe - 719'468;
}

int64_t now_ms() { return platform::unix_ms(std::chrono::system_clock::now()); }

std::string now_iso() { return iso_from_ms(now_ms()); }

}  // namespace qs::sync
