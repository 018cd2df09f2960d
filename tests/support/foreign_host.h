// Pages of other origins for tests of the real web view: an HTTP proxy on
// loopback that takes any "CONNECT host:443", ends the TLS itself with a
// certificate it made at start, and answers each request with the page the
// test gave for its path (404 for others). Point a web view's proxy at it and
// let it ignore TLS errors, and any https host is this process.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qs::test {

class ForeignHost {
public:
    struct Page {
        std::string content_type;
        std::string body;
    };
    struct Asked {
        std::string host;  // as CONNECT named it, without the port
        std::string method;
        std::string target;  // path and query
    };

    // Listens on 127.0.0.1 at a free port; throws when it cannot.
    ForeignHost();
    ~ForeignHost();
    ForeignHost(const ForeignHost&) = delete;
    ForeignHost& operator=(const ForeignHost&) = delete;

    // "http://127.0.0.1:<port>": the proxy address to give the web view.
    std::string proxy_url() const;
    // The answer to every request whose path (without query) is `path`.
    void serve(const std::string& path, Page page);
    // Every request that came through a tunnel, in order.
    std::vector<Asked> asked() const;
    // Hosts named by CONNECT, in order, also those whose TLS never finished.
    std::vector<std::string> tunnels() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qs::test
