/*
 * Reads the running program's path and arguments from Linux's /proc, so that the same invocation
 * can be repeated.
 */
#include "support/own_invocation.h"

#include <unistd.h>

#include <fstream>
#include <iterator>

namespace qs::test {

std::optional<OwnInvocation> own_invocation() {
    char self[4096];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) return std::nullopt;
    OwnInvocation own;
    // readlink writes no terminating zero, so the length it returned sets the end.
    own.executable.assign(self, static_cast<std::size_t>(length));

    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    std::string current;
    for (char c : all) {
        // Each argument ends with a zero byte: "prog\0-x\0" gives "prog" and "-x", and empty
        // arguments are kept.
        if (c == '\0') {
            args.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    if (!args.empty()) args.erase(args.begin());
    for (const auto& arg : args) {
        if (arg.rfind("--gtest_list_tests", 0) == 0) own.listing_tests = true;
    }
    own.arguments = std::move(args);
    return own;
}

}  // namespace qs::test
