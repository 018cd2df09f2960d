/*
 * Builds what update tests feed to the program: minisign keys and signatures, tar.gz archives made
 * in memory, and packages made by the project's scripts. Signatures come either from OpenSSL in
 * this process or from the minisign tool, and both can use the same key file, so one can be
 * checked against the other. Keys, signing and rejected archive headers report failure by throwing
 * std::runtime_error, while script runs return their status and output for the test to judge.
 */
#include "support/update_kit.h"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <sys/utsname.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/process_list.h"
#include "support/desktop_session.h"

namespace qs::test {


namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// An Ed25519 private key in raw form is its 32-byte seed; a seed of another length gives no key
// and throws.
Key private_key(const std::string& seed) {
    Key key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                         reinterpret_cast<const unsigned char*>(seed.data()), seed.size()),
            EVP_PKEY_free);
    if (!key) throw std::runtime_error("cannot make an Ed25519 key");
    return key;
}

std::string ed25519_sign(const std::string& seed, std::string_view message) {
    const auto key = private_key(seed);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::string signature(64, '\0');
    std::size_t size = signature.size();
    // Ed25519 hashes internally, so no digest is named and the message goes in with one call.
    // `size` enters as the room in the buffer, 64 bytes, which is the length of every Ed25519
    // signature.
    if (EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
        throw std::runtime_error("Ed25519 signing failed");
    }
    return signature;
}

// The 64-byte digest that a prehashed minisign signature covers in place of the data.
std::string blake2b(std::string_view data) {
    std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> md(EVP_MD_fetch(nullptr, "BLAKE2B-512", nullptr), EVP_MD_free);
    std::string digest(64, '\0');
    unsigned int size = 0;
    EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(digest.data()), &size, md.get(), nullptr);
    return digest;
}

std::string hex_id(const std::string& key_id) {
    // The key id is printed as a little-endian number.
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (auto it = key_id.rbegin(); it != key_id.rend(); ++it) {
        // Unsigned, as a plain char of 0x80 or more could be negative and index outside the
        // digits. From the last byte to the first, the bytes 12 AB print as "AB12".
        const auto byte = static_cast<unsigned char>(*it);
        out += digits[byte >> 4];
        out += digits[byte & 15];
    }
    return out;
}

// Turns an error value into an exception, so that the helpers can use results directly.
std::string must(std::expected<std::string, std::string> value) {
    if (!value) throw std::runtime_error(value.error());
    return std::move(*value);
}

}  // namespace

// A fresh random pair at each construction; the public key is derived from the seed, so the two
// always match.
MinisignKey::MinisignKey() {
    key_id = must(platform::random_bytes(8));
    seed = must(platform::random_bytes(32));
    const auto key = private_key(seed);
    public_key.assign(32, '\0');
    std::size_t size = 32;
    EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(public_key.data()), &size);
}

MinisignKey MinisignKey::test_pair() {
    const auto file = must(platform::read_file(test_secret_key_file()));
    // The second line, between the first and second newline: in "c\nABC\n" the newlines are at 1
    // and 5, so it takes 5 - 1 - 1 = 3 characters from position 2.
    const auto line = file.substr(file.find('\n') + 1, file.find('\n', file.find('\n') + 1) - file.find('\n') - 1);
    const auto bytes = must(platform::base64_decode(line));
    // "Ed", no key derivation ("\0\0"), "B2", salt 32, limits 16, then the key id,
    // the secret key (seed and public key) and a checksum.
    if (bytes.size() != 158 || bytes.substr(2, 2) != std::string(2, '\0')) {
        throw std::runtime_error("tests/keys/update-test.key is not an unencrypted minisign key");
    }
    MinisignKey key;
    key.key_id = bytes.substr(54, 8);
    key.seed = bytes.substr(62, 32);
    key.public_key = bytes.substr(94, 32);
    return key;
}

std::string MinisignKey::public_key_base64() const {
    // Base64 is applied twice: once to the 42 key bytes ("Ed", 8 of id, 32 of key) inside the key
    // file's text, and then to that whole text.
    const std::string file = "untrusted comment: minisign public key " + hex_id(key_id) + "\n" +
                             platform::base64("Ed" + key_id + public_key) + "\n";
    return platform::base64(file);
}

std::string MinisignKey::sign(std::string_view data, std::string_view trusted_comment, bool prehashed) const {
    // The signature covers either the digest or the raw data, and the tag below has to agree: "ED"
    // for prehashed, "Ed" for raw. A verifier picks its method by that tag.
    const std::string signature = ed25519_sign(seed, prehashed ? blake2b(data) : std::string(data));
    // The second signature covers the first one followed by the trusted comment, without its
    // "trusted comment: " label, so that neither can be exchanged alone.
    const std::string global = ed25519_sign(seed, signature + std::string(trusted_comment));
    return "untrusted comment: signature from a test key\n" +
           platform::base64(std::string(prehashed ? "ED" : "Ed") + key_id + signature) + "\ntrusted comment: " +
           std::string(trusted_comment) + "\n" + platform::base64(global) + "\n";
}

std::filesystem::path test_secret_key_file() {
    return std::filesystem::path(QS_SOURCE_DIR) / "tests/keys/update-test.key";
}

// Signs with the key that test_pair() reads, so that pair's public key verifies the result. The
// file and its signature stay in `scratch` under fixed names; calls that run at the same time need
// separate folders.
std::string sign_with_tool(std::string_view data, std::string_view trusted_comment, bool legacy,
                           const std::filesystem::path& scratch) {
    const auto file = scratch / "signed.bin";
    const auto signature = scratch / "signed.bin.minisig";
    if (!platform::write_file(file, data)) throw std::runtime_error("cannot write the file to sign");
    // The first item is the program's own name, argv[0]; the options start after it.
    std::vector<std::string> arguments = {"minisign", "-S", "-s", test_secret_key_file().string(), "-m",
                                          file.string(), "-x", signature.string(), "-t", std::string(trusted_comment)};
    // Asks the tool for a signature over the raw data instead of its digest.
    if (legacy) arguments.push_back("-l");
    if (auto ran = platform::run_and_collect("/usr/bin/minisign", arguments); !ran) throw std::runtime_error(ran.error());
    return must(platform::read_file(signature));
}

// Writes the entries in the order given, with names and link targets unchanged, so a test can also
// build archives with unusual paths.
std::string tar_gz(const std::vector<TarEntry>& entries) {
    std::string out;
    std::unique_ptr<struct archive, decltype(&archive_write_free)> writer(archive_write_new(), archive_write_free);
    archive_write_add_filter_gzip(writer.get());
    archive_write_set_format_pax_restricted(writer.get());
    // A last block of 1 byte means no padding after the compressed data.
    archive_write_set_bytes_in_last_block(writer.get(), 1);
    archive_write_open(
        writer.get(), &out, nullptr,
        [](struct archive*, void* sink, const void* buffer, size_t length) -> la_ssize_t {
            static_cast<std::string*>(sink)->append(static_cast<const char*>(buffer), length);
            // libarchive takes the returned count as the bytes consumed, so the whole length is
            // reported.
            return static_cast<la_ssize_t>(length);
        },
        nullptr);
    for (const auto& item : entries) {
        std::unique_ptr<struct archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                                  archive_entry_free);
        archive_entry_set_pathname(entry.get(), item.name.c_str());
        archive_entry_set_perm(entry.get(), item.mode);
        switch (item.kind) {
            case TarEntry::file:
                archive_entry_set_filetype(entry.get(), AE_IFREG);
                // The header carries the size ahead of the data, so it must equal what is written
                // after it.
                archive_entry_set_size(entry.get(), static_cast<la_int64_t>(item.data.size()));
                break;
            case TarEntry::folder:
                archive_entry_set_filetype(entry.get(), AE_IFDIR);
                break;
            case TarEntry::symlink:
                archive_entry_set_filetype(entry.get(), AE_IFLNK);
                archive_entry_set_symlink(entry.get(), item.data.c_str());
                break;
            // A hard link is a regular entry that names its target in `data`; it has no content of
            // its own, so no size is set and no data follows.
            case TarEntry::hardlink:
                archive_entry_set_filetype(entry.get(), AE_IFREG);
                archive_entry_set_hardlink(entry.get(), item.data.c_str());
                break;
            case TarEntry::fifo:
                archive_entry_set_filetype(entry.get(), AE_IFIFO);
                break;
        }
        if (archive_write_header(writer.get(), entry.get()) != ARCHIVE_OK) {
            throw std::runtime_error(std::string("tar: ") + archive_error_string(writer.get()));
        }
        if (item.kind == TarEntry::file && !item.data.empty()) {
            archive_write_data(writer.get(), item.data.data(), item.data.size());
        }
    }
    // Closing writes the end of the archive and flushes the compressor into `out`, so it has to
    // come before the result is used.
    archive_write_close(writer.get());
    return out;
}

// Maps each path, relative to the folder, to its content, so that two trees can be compared as
// values. A missing folder gives an empty map, the same as an empty one.
std::map<std::string, std::string> folder_contents(const std::filesystem::path& folder) {
    std::map<std::string, std::string> out;
    if (!std::filesystem::exists(folder)) return out;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        const auto name = entry.path().lexically_relative(folder).string();
        // Asked first, because is_regular_file follows links: a link "current" to "1.2" is
        // recorded as "-> 1.2", not as what it points to.
        if (entry.is_symlink()) {
            out[name] = "-> " + std::filesystem::read_symlink(entry.path()).string();
        } else if (entry.is_regular_file()) {
            // A file that cannot be read is recorded as "?" instead of ending the walk.
            out[name] = platform::read_file(entry.path()).value_or("?");
        } else {
            out[name] = "/";
        }
    }
    return out;
}

Ran run_script(const DesktopHome& home, const std::string& script, std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), std::string(QS_SOURCE_DIR) + "/scripts/" + script);
    Process process(home, arguments);
    // Packing strips and compresses the whole program: slow on a busy machine.
    const auto status = process.wait(std::chrono::minutes(5));
    // -1 stands for a wait that gave no exit status; the output collected so far is still
    // returned.
    return Ran{status.value_or(-1), process.output()};
}

std::string package_name(std::string_view version) {
    // The machine name comes from the running kernel: on x86_64, version 1.2.3 gives a name ending
    // in "-1.2.3-linux-x86_64.tar.gz".
    struct utsname name {};
    uname(&name);
    return "quillaron-studio-" + std::string(version) + "-linux-" + name.machine + ".tar.gz";
}

Ran package_build(const DesktopHome& home, const std::filesystem::path& out, std::vector<std::string> options) {
    // The build and output folders go first and the caller's options after them.
    options.insert(options.begin(), {"-B", QS_BINARY_DIR, "-o", out.string()});
    return run_script(home, "package", std::move(options));
}

}  // namespace qs::test
