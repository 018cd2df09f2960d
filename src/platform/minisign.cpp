/*
 * Parses minisign public keys and signature files and checks Ed25519 signatures with OpenSSL. The
 * parsers check every length before copying fields into fixed arrays, and the verifying functions
 * work on those parsed structures. A signature covers either the message itself or its BLAKE2b-512
 * digest; verify computes the digest when needed, while verify_prehashed takes one the caller
 * already has. Both end in verify_signed, which also checks the signature over the trusted
 * comment. Prehash builds the digest piece by piece and holds back any failure until finish.
 */
#include "platform/minisign.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "platform/crypto.h"

namespace qs::platform::minisign {

namespace {

constexpr std::string_view untrusted_prefix = "untrusted comment:";
// Ends in a space, unlike the prefix above, because the text after it is kept and is part of what
// the global signature covers.
constexpr std::string_view trusted_prefix = "trusted comment: ";

// Lines split at line feeds, a carriage return before one dropped; a final
// empty line (after the last line feed) is not a line.
std::vector<std::string_view> lines_of(std::string_view text) {
    // The views point into `text`, which must outlive them. "a\r\nb\n" gives "a" and "b", while
    // "a\n\n" gives "a" and an empty line.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        auto line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// Reads exactly N bytes without checking, so the caller must have made sure that `bytes` holds
// that many.
template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& out, std::string_view bytes) {
    std::copy_n(reinterpret_cast<const std::uint8_t*>(bytes.data()), N, out.begin());
}

bool ed25519_verify(const std::array<std::uint8_t, 32>& key, const std::array<std::uint8_t, 64>& signature,
                    std::string_view message) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), EVP_PKEY_free);
    if (!pkey) return false;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // No digest is named because Ed25519 does its own hashing; OpenSSL then takes the whole
    // message in the single call below.
    if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
    // Only 1 means a match. A mismatch gives 0 and errors may be negative, so testing for non-zero
    // would accept failures.
    return EVP_DigestVerify(context.get(), signature.data(), signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

std::expected<std::string, std::string> blake2b_512(std::string_view message) {
    Prehash hash;
    hash.update(message);
    return hash.finish();
}

}  // namespace

// Takes the key file's text or the base64 of that whole file. The base64 key line alone is
// refused, as it does not decode to two lines.
std::expected<PublicKey, std::string> parse_public_key(std::string_view text) {
    std::string file(text);
    if (!text.starts_with(untrusted_prefix)) {
        auto decoded = base64_decode(text);
        if (!decoded) return std::unexpected("the public key is neither a key file nor its base64: " + decoded.error());
        file = std::move(*decoded);
    }
    const auto lines = lines_of(file);
    if (lines.size() != 2 || !lines[0].starts_with(untrusted_prefix)) {
        return std::unexpected(std::string("the public key is not a minisign key file"));
    }
    const auto bytes = base64_decode(lines[1]);
    // The 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the key, hence the offsets
    // 2 and 10 below.
    if (!bytes || bytes->size() != 42 || bytes->substr(0, 2) != "Ed") {
        return std::unexpected(std::string("the public key line is not an Ed25519 minisign key"));
    }
    PublicKey key;
    copy_into(key.key_id, std::string_view(*bytes).substr(2, 8));
    copy_into(key.key, std::string_view(*bytes).substr(10, 32));
    return key;
}

std::expected<Signature, std::string> parse_signature(std::string_view text) {
    const auto lines = lines_of(text);
    // Exactly four lines: untrusted comment, signature, trusted comment, global signature. One
    // final line feed is fine, but a blank line after it makes a fifth and is refused.
    if (lines.size() != 4 || !lines[0].starts_with(untrusted_prefix) || !lines[2].starts_with(trusted_prefix)) {
        return std::unexpected(std::string("the signature is not a minisign signature file"));
    }
    const auto bytes = base64_decode(lines[1]);
    // 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature.
    if (!bytes || bytes->size() != 74) return std::unexpected(std::string("the signature line is malformed"));
    Signature signature;
    const std::string_view algorithm = std::string_view(*bytes).substr(0, 2);
    // The two marks differ only in the case of the second letter: "ED" signs the digest, "Ed" the
    // message itself.
    if (algorithm == "ED") {
        signature.prehashed = true;
    } else if (algorithm == "Ed") {
        signature.prehashed = false;
    } else {
        return std::unexpected(std::string("the signature's algorithm is unknown"));
    }
    copy_into(signature.key_id, std::string_view(*bytes).substr(2, 8));
    copy_into(signature.signature, std::string_view(*bytes).substr(10, 64));
    // Copied, since the lines only view the caller's text. Parsing does not authenticate the
    // comment; that takes a successful verification.
    signature.trusted_comment = std::string(lines[2].substr(trusted_prefix.size()));
    const auto global = base64_decode(lines[3]);
    if (!global || global->size() != 64) return std::unexpected(std::string("the global signature is malformed"));
    copy_into(signature.global_signature, *global);
    return signature;
}

namespace {

// The signature over `signed_bytes` (the message, or its digest), then the
// global signature over the signature and the trusted comment.
std::expected<void, std::string> verify_signed(const PublicKey& key, const Signature& signature,
                                               std::string_view signed_bytes) {
    // Checked first so that a wrong key gets its own message instead of looking like a changed
    // file.
    if (key.key_id != signature.key_id) {
        return std::unexpected(std::string("the signature was made with another key"));
    }
    if (!ed25519_verify(key.key, signature.signature, signed_bytes)) {
        return std::unexpected(std::string("the signature does not match the file"));
    }
    // The global signature covers the 64 raw signature bytes followed by the comment without its
    // prefix, so a 20-byte comment makes 84 bytes. This ties the comment to this one signature.
    std::string signed_comment(reinterpret_cast<const char*>(signature.signature.data()), signature.signature.size());
    signed_comment += signature.trusted_comment;
    if (!ed25519_verify(key.key, signature.global_signature, signed_comment)) {
        return std::unexpected(std::string("the trusted comment's signature does not match"));
    }
    return {};
}

}  // namespace

std::expected<void, std::string> verify(const PublicKey& key, const Signature& signature, std::string_view message) {
    if (!signature.prehashed) return verify_signed(key, signature, message);
    auto digest = blake2b_512(message);
    if (!digest) return std::unexpected(digest.error());
    return verify_signed(key, signature, *digest);
}

// For a caller that has hashed the file itself, with Prehash for instance. A signature over the
// whole message is refused, because a digest cannot stand in for it.
std::expected<void, std::string> verify_prehashed(const PublicKey& key, const Signature& signature,
                                                  std::string_view digest) {
    if (!signature.prehashed) return std::unexpected(std::string("the signature covers the whole file, not its digest"));
    return verify_signed(key, signature, digest);
}

// `good` stays true only while every OpenSSL step has succeeded and the digest has not been taken.
struct Prehash::Context {
    std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> md{EVP_MD_fetch(nullptr, "BLAKE2B-512", nullptr), EVP_MD_free};
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context{EVP_MD_CTX_new(), EVP_MD_CTX_free};
    bool good = false;
};

// A failed setup does not throw here; it leaves `good` false, and finish reports it.
Prehash::Prehash() : context_(std::make_unique<Context>()) {
    context_->good = context_->md && context_->context &&
                     EVP_DigestInit_ex(context_->context.get(), context_->md.get(), nullptr) == 1;
}

Prehash::~Prehash() = default;

// After one failure further pieces are ignored. How the input is split does not matter: "ab" then
// "c" hashes as "abc".
void Prehash::update(std::string_view bytes) {
    if (context_->good) context_->good = EVP_DigestUpdate(context_->context.get(), bytes.data(), bytes.size()) == 1;
}

std::expected<std::string, std::string> Prehash::finish() {
    std::string digest(64, '\0');
    unsigned int size = 0;
    if (!context_->good ||
        EVP_DigestFinal_ex(context_->context.get(), reinterpret_cast<unsigned char*>(digest.data()), &size) != 1 ||
        size != digest.size()) {
        return std::unexpected(std::string("BLAKE2b-512 failed"));
    }
    // The digest can be taken once: a second finish fails, and later updates do nothing.
    context_->good = false;
    return digest;
}

}  // namespace qs::platform::minisign
