// Signatures in minisign's file formats, checked with OpenSSL's Ed25519.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace qs::platform::minisign {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
    KeyId key_id{};
    std::array<std::uint8_t, 32> key{};
};

// The public-key file ("untrusted comment: …" line, then the base64 line), or
// the standard base64 of that whole file, which is how a build setting carries it.
std::expected<PublicKey, std::string> parse_public_key(std::string_view text);

struct Signature {
    // "ED": the signature covers the BLAKE2b-512 digest of the file; "Ed" (the
    // legacy form): the file itself.
    bool prehashed = true;
    KeyId key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;  // without its "trusted comment: " prefix
    std::array<std::uint8_t, 64> global_signature{};
};

// The four lines of a .minisig file.
std::expected<Signature, std::string> parse_signature(std::string_view text);

// Good only when the key ids match, the signature covers `message` and the
// global signature covers the signature and the trusted comment.
std::expected<void, std::string> verify(const PublicKey& key, const Signature& signature, std::string_view message);

// The same for a prehashed signature, given the BLAKE2b-512 digest of the
// message (from `Prehash`): a legacy signature needs the message itself.
std::expected<void, std::string> verify_prehashed(const PublicKey& key, const Signature& signature,
                                                  std::string_view digest);

// BLAKE2b-512 fed piece by piece, for a message too large to hold.
class Prehash {
public:
    Prehash();
    ~Prehash();
    Prehash(const Prehash&) = delete;
    Prehash& operator=(const Prehash&) = delete;
    void update(std::string_view bytes);
    // The 64 bytes of the digest, once.
    std::expected<std::string, std::string> finish();

private:
    struct Context;
    std::unique_ptr<Context> context_;
};

}  // namespace qs::platform::minisign
