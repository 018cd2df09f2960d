// Test tooling for the updater: Ed25519 key pairs written in minisign's file
// formats, signatures made in-process or with the real `minisign` tool, the
// test key pair kept in tests/keys, tar.gz archives with any entry names, and
// the release scripts run over this build's program.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace qs::test {

class MinisignKey {
public:
    // A fresh key pair with a random key id.
    MinisignKey();
    // The test key pair in tests/keys (an unencrypted minisign secret-key file).
    static MinisignKey test_pair();

    // The base64 of the public-key file, as the build setting carries it.
    std::string public_key_base64() const;

    // A .minisig text over `data` ("ED": over its BLAKE2b-512; "Ed": legacy).
    std::string sign(std::string_view data, std::string_view trusted_comment, bool prehashed = true) const;

    std::string key_id;  // 8 bytes
    std::string seed;    // 32 bytes
    std::string public_key;  // 32 bytes
};

// The secret half of the test key pair, an unencrypted minisign key file.
std::filesystem::path test_secret_key_file();

// Runs the `minisign` tool (with -l for the legacy form) over `data` with the
// test key pair; the .minisig text.
std::string sign_with_tool(std::string_view data, std::string_view trusted_comment, bool legacy,
                           const std::filesystem::path& scratch);

struct TarEntry {
    enum Kind { file, folder, symlink, hardlink, fifo };
    std::string name;
    Kind kind = file;
    std::string data;  // contents of a file, target of a link
    int mode = 0644;
};

std::string tar_gz(const std::vector<TarEntry>& entries);

// What a folder holds: name → bytes, "-> target" for a link, "/" for a folder.
std::map<std::string, std::string> folder_contents(const std::filesystem::path& folder);

class DesktopHome;

// A script of the repository's scripts/ folder run in `home`'s environment.
struct Ran {
    int status = -1;     // -1 when it did not end within a few minutes
    std::string output;  // standard output and error together
};
Ran run_script(const DesktopHome& home, const std::string& script, std::vector<std::string> arguments);

// The archive scripts/package names for `version` on this machine.
std::string package_name(std::string_view version);

// scripts/package over the program this build made (-B), writing into `out`.
Ran package_build(const DesktopHome& home, const std::filesystem::path& out, std::vector<std::string> options);

}  // namespace qs::test
