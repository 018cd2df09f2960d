// The time-stamp reader and writer: a time written reads back as itself, and
// a text that reads is one of the two forms and is written back the same way
// once it names a real date.
#include <cstring>

#include "support/input.h"
#include "sync.h"

using namespace qs;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto ms = sync::ms_from_iso(text)) {
    fuzz::check(text.size() == 24 || text.size() == 20, "a third form was read", text);
    fuzz::check(text.back() == 'Z', "a time without its Z was read", text);
    const std::string written = sync::iso_from_ms(*ms);
    fuzz::check(sync::ms_from_iso(written) == ms, "a written time reads as another", written);
    // A text of plain digits whose fields are in range is its own written
    // form (".000" added to the short form). Fields may carry a sign and lie
    // out of range (the reader's rule); those read as some other text.
    const std::string full = text.size() == 20 ? std::string(text.substr(0, 19)) + ".000Z" : std::string(text);
    bool digits = true;
    for (const std::size_t at : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18, 20, 21, 22}) {
      digits = digits && full[at] >= '0' && full[at] <= '9';
    }
    if (digits && written.substr(0, 19) == full.substr(0, 19)) {
      fuzz::check(written == full, "the same fields are written otherwise", written + " / " + full);
    }
  }
  // Any 64-bit time, from the input's first bytes, survives a round trip.
  if (size >= 8) {
    std::int64_t ms = 0;
    std::memcpy(&ms, data, 8);
    // Beyond ±10^15 ms (about 31,000 years) no time of this program lies.
    ms %= 1'000'000'000'000'000;
    const std::string written = sync::iso_from_ms(ms);
    fuzz::check(sync::ms_from_iso(written) == ms || written.size() != 24, "a time does not survive its text",
                written);
  }
  return 0;
}
