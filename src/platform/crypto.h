#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace qs::platform {

using Sha256Digest = std::array<std::uint8_t, 32>;

// SHA-256 of a whole buffer. Allocation failure inside OpenSSL throws
// std::bad_alloc, as a failed `new` would; nothing else can fail.
Sha256Digest sha256(std::string_view data);
// Lower-case hex of the SHA-256 of `data`.
std::string sha256_hex(std::string_view data);

// The id the service gives a record created with an operation key: the first
// 16 bytes of SHA-256(kind + ":" + key) in the UUID version-4 layout, as lower-case
// hex in groups of 8-4-4-4-12. Kinds: "library", "album", "gallery", "media",
// "recipient", "access", "credential".
std::string derived_id(std::string_view kind, std::string_view key);

// SHA-256 fed in pieces, for files and downloads that do not fit in memory.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(Sha256&& other) noexcept;
    Sha256& operator=(Sha256&& other) noexcept;
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::string_view data);
    void update(std::span<const std::uint8_t> data);
    // Gives the digest of everything fed since construction or the last
    // finish, and starts over.
    Sha256Digest finish();

private:
    struct Context;
    Context* context_;
};

// Lower-case hex.
std::string to_hex(std::span<const std::uint8_t> bytes);
std::string to_hex(std::string_view bytes);

// URL-safe base64 ("-" and "_"), without "=" padding.
std::string base64url(std::string_view bytes);
std::string base64url(std::span<const std::uint8_t> bytes);
// Strict: refuses padding, white space, characters of the standard alphabet,
// an impossible length, and unused low bits that are not zero (so each text
// has exactly one byte string, and each byte string one text).
std::expected<std::string, std::string> base64url_decode(std::string_view text);

// Standard base64 ("+" and "/") with "=" padding.
std::string base64(std::string_view bytes);
std::string base64(std::span<const std::uint8_t> bytes);
// Strict in the same way; the padding is required.
std::expected<std::string, std::string> base64_decode(std::string_view text);

// Bytes from the operating system's random source.
std::expected<std::string, std::string> random_bytes(std::size_t count);

}  // namespace qs::platform
