#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qs::sync {

// ---------------------------------------------------------------------------
// Time stamps. A time is milliseconds since 1970-01-01T00:00:00Z (leap seconds
// ignored); its one text form is YYYY-MM-DDTHH:MM:SS.mmmZ, 24 characters for
// the years 0 to 9999. Every stored and exchanged time uses it.

// Never fails. Years before 0 carry a "-" within the four places; years after
// 9999 take more places.
std::string iso_from_ms(int64_t ms);

// Reads the 24-character form and the 20-character form without milliseconds;
// anything else (offsets, other fraction lengths) gives none. Fields are not
// range-checked: 2023-02-30 reads as 2023-03-02.
std::optional<int64_t> ms_from_iso(std::string_view text);

// Days from 1970-01-01 to the date of the proleptic Gregorian calendar
// (negative before it). Out-of-range months and days roll over.
int64_t days_from_civil(int64_t year, int64_t month, int64_t day);

// The system clock; a clock set before 1970 gives 0.
int64_t now_ms();
std::string now_iso();

}  // namespace qs::sync
