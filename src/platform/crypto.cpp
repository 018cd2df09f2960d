/*
 * Wraps OpenSSL's SHA-256 and random source, and does hex and base64 by hand. Digests come either
 * from one call over a whole buffer or from an object fed in pieces, and both use the same
 * algorithm handle. Derived ids are built on the one-call digest and the hex encoder. Both base64
 * forms share one encoder and one decoder, which differ only by the alphabet and the padding flag
 * passed in. Digest failures throw, while bad base64 text and a failed random source come back as
 * error values.
 */
#include "platform/crypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <new>
#include <utility>

namespace qs::platform {

namespace {

std::string_view as_chars(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Fetched once: an implicit fetch on every digest costs a provider look-up,
// which shows on short inputs.
const EVP_MD* sha256_md() {
    // Initialised once even when threads race here, and kept for the life of the process. A failed
    // fetch is kept too, so each later call throws as well.
    static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (md == nullptr) throw std::bad_alloc();
    return md;
}

constexpr std::string_view standard_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view url_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode_base64(std::string_view bytes, std::string_view alphabet, bool pad) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Going through unsigned char keeps bytes from 0x80 up from being sign-extended over their
    // neighbours' bits.
    auto byte = [&](std::size_t at) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])); };
    for (; i + 3 <= bytes.size(); i += 3) {
        // Three bytes become four 6-bit indexes: "Man" is 0x4D616E, giving 19, 22, 5, 46, which is
        // "TWFu".
        const std::uint32_t n = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
        out += alphabet[n >> 18 & 63];
        out += alphabet[n >> 12 & 63];
        out += alphabet[n >> 6 & 63];
        out += alphabet[n & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        // One byte fills two characters, the second ending in four zero bits: "M" gives 19 and 16,
        // so "TQ", or "TQ==" padded.
        const std::uint32_t n = byte(i) << 16;
        out += alphabet[n >> 18 & 63];
        out += alphabet[n >> 12 & 63];
        if (pad) out += "==";
    } else if (rest == 2) {
        const std::uint32_t n = byte(i) << 16 | byte(i + 1) << 8;
        out += alphabet[n >> 18 & 63];
        out += alphabet[n >> 12 & 63];
        out += alphabet[n >> 6 & 63];
        if (pad) out += '=';
    }
    return out;
}

std::expected<std::string, std::string> decode_base64(std::string_view text, std::string_view alphabet,
                                                      bool padded) {
    if (padded) {
        if (text.size() % 4 != 0) return std::unexpected("base64 text length is not a multiple of 4");
        // At most two "=" are taken off; one left over is not in the alphabet and is refused in
        // the loop below.
        if (text.ends_with("==")) {
            text.remove_suffix(2);
        } else if (text.ends_with('=')) {
            text.remove_suffix(1);
        }
    }
    // One character beyond whole groups of four carries 6 bits, too few for a byte. With padding
    // required this cannot occur, as the length was a multiple of 4 before at most two characters
    // went.
    if (text.size() % 4 == 1) return std::unexpected("base64 text has an impossible length");
    std::array<int, 256> value;
    value.fill(-1);
    for (std::size_t k = 0; k < alphabet.size(); ++k) value[static_cast<unsigned char>(alphabet[k])] = static_cast<int>(k);

    std::string out;
    out.reserve(text.size() / 4 * 3 + 2);
    std::uint32_t bits = 0;
    int count = 0;
    for (const char c : text) {
        const int v = value[static_cast<unsigned char>(c)];
        if (v < 0) return std::unexpected("base64 text has a character outside its alphabet");
        // Bytes already written stay in bits and shift out at the top. Only the low count bits are
        // still pending, at most 12 at a time, so the mask with 0xFF picks out just the next byte.
        bits = bits << 6 | static_cast<std::uint32_t>(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out += static_cast<char>(bits >> count & 0xFF);
        }
    }
    // The 2 or 4 bits left over from a short final group must be zero.
    if ((bits & ((1u << count) - 1)) != 0) return std::unexpected("base64 text has non-zero unused bits");
    return out;
}

}  // namespace

// Keeps OpenSSL's types out of the header. Each Sha256 owns its context alone, and the pointer is
// null after a move.
struct Sha256::Context {
    EVP_MD_CTX* ctx = nullptr;
};

Sha256::Sha256() : context_(new Context) {
    context_->ctx = EVP_MD_CTX_new();
    if (context_->ctx == nullptr || EVP_DigestInit_ex2(context_->ctx, sha256_md(), nullptr) != 1) {
        // The destructor does not run for an object whose constructor throws, so both allocations
        // are released here; freeing a null EVP_MD_CTX does nothing.
        EVP_MD_CTX_free(context_->ctx);
        delete context_;
        throw std::bad_alloc();
    }
}

Sha256::~Sha256() {
    if (context_ != nullptr) {
        EVP_MD_CTX_free(context_->ctx);
        delete context_;
    }
}

// The source is left without a context: after this it may only be destroyed or assigned to, since
// update and finish use the pointer unchecked.
Sha256::Sha256(Sha256&& other) noexcept : context_(std::exchange(other.context_, nullptr)) {}

Sha256& Sha256::operator=(Sha256&& other) noexcept {
    // The old context goes to other, whose destructor frees it; moving an object onto itself
    // changes nothing.
    std::swap(context_, other.context_);
    return *this;
}

void Sha256::update(std::string_view data) {
    if (data.empty()) return;
    if (EVP_DigestUpdate(context_->ctx, data.data(), data.size()) != 1) throw std::bad_alloc();
}

void Sha256::update(std::span<const std::uint8_t> data) { update(as_chars(data)); }

Sha256Digest Sha256::finish() {
    Sha256Digest digest{};
    unsigned int size = 0;
    // Finalising ends the OpenSSL context's use, so it is initialised again at once to make the
    // object ready for the next input.
    if (EVP_DigestFinal_ex(context_->ctx, digest.data(), &size) != 1 ||
        EVP_DigestInit_ex2(context_->ctx, sha256_md(), nullptr) != 1) {
        throw std::bad_alloc();
    }
    return digest;
}

Sha256Digest sha256(std::string_view data) {
    Sha256Digest digest{};
    unsigned int size = 0;
    if (EVP_Digest(data.data(), data.size(), digest.data(), &size, sha256_md(), nullptr) != 1) {
        throw std::bad_alloc();
    }
    return digest;
}

std::string sha256_hex(std::string_view data) { return to_hex(sha256(data)); }

// Nothing random goes in: the same kind and key give the same id on each call.
std::string derived_id(std::string_view kind, std::string_view key) {
    std::string text;
    text.reserve(kind.size() + 1 + key.size());
    text.append(kind).append(":").append(key);
    Sha256Digest digest = sha256(text);
    // Byte 6 gets the version in its high four bits (0xAB becomes 0x4B), and byte 8 gets the
    // variant 10 in its top two (0xFF becomes 0xBF).
    digest[6] = static_cast<std::uint8_t>((digest[6] & 0x0F) | 0x40);
    digest[8] = static_cast<std::uint8_t>((digest[8] & 0x3F) | 0x80);
    const std::string hex = to_hex(std::span<const std::uint8_t>(digest.data(), 16));
    // The 16 bytes are 32 hex digits, cut at 8, 12, 16 and 20.
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20);
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const std::uint8_t b : bytes) {
        // High half first: 0xA7 gives "a7".
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

std::string to_hex(std::string_view bytes) {
    return to_hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string base64url(std::string_view bytes) { return encode_base64(bytes, url_alphabet, false); }
std::string base64url(std::span<const std::uint8_t> bytes) { return base64url(as_chars(bytes)); }
std::expected<std::string, std::string> base64url_decode(std::string_view text) {
    return decode_base64(text, url_alphabet, false);
}

std::string base64(std::string_view bytes) { return encode_base64(bytes, standard_alphabet, true); }
std::string base64(std::span<const std::uint8_t> bytes) { return base64(as_chars(bytes)); }
std::expected<std::string, std::string> base64_decode(std::string_view text) {
    return decode_base64(text, standard_alphabet, true);
}

std::expected<std::string, std::string> random_bytes(std::size_t count) {
    std::string out(count, '\0');
    std::size_t done = 0;
    while (done < count) {
        // RAND_bytes takes its length as an int, so a larger request is filled in pieces of at
        // most INT_MAX bytes.
        const int chunk = static_cast<int>(std::min<std::size_t>(count - done, INT_MAX));
        if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data() + done), chunk) != 1) {
            // A failure in a later piece drops the earlier ones too: the caller gets count bytes
            // or an error.
            return std::unexpected("the system's random source failed");
        }
        done += static_cast<std::size_t>(chunk);
    }
    return out;
}

}  // namespace qs::platform
