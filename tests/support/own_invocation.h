// How this test program was started, to start it again inside a wrapper
// (a private session bus, an X server).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qs::test {

struct OwnInvocation {
    std::string executable;              // absolute path of this program
    std::vector<std::string> arguments;  // without the program name
    bool listing_tests = false;          // only --gtest_list_tests: nothing will run
};

// None when /proc cannot tell.
std::optional<OwnInvocation> own_invocation();

}  // namespace qs::test
