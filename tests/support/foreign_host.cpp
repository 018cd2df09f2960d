/*
 * Plays any https host for a web view by acting as its proxy and ending the TLS itself. The
 * constructor makes the certificate, listens and starts a thread that accepts connections, and
 * each connection gets its own thread. That thread reads the CONNECT, confirms it, does the TLS
 * handshake and then answers requests from the pages given through serve. One mutex guards the
 * pages, the records, the socket list and the stop flag. The destructor depends on its order: shut
 * the sockets down, end the accepting thread, then join the connection threads.
 */
#include "support/foreign_host.h"

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <list>
#include <optional>
#include <stdexcept>
#include <thread>

namespace qs::test {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// A self-signed certificate and its key: the web view is told to ignore
// TLS errors, so only the handshake has to work.
void make_identity(asio::ssl::context& context) {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    X509* certificate = X509_new();
    if (key == nullptr || certificate == nullptr) throw std::runtime_error("cannot make a test certificate");
    // Versions count from zero here, so 2 means X.509 v3.
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
    // Valid from an hour ago until a day ahead, so a small clock difference does no harm.
    X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 24 * 3600);
    X509_set_pubkey(certificate, key);
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("foreign.test"), -1,
                               -1, 0);
    // Issuer and subject are the same name, which makes it self-signed.
    X509_set_issuer_name(certificate, name);
    // The certificate goes in before the key, because OpenSSL checks the key against a certificate
    // already set.
    const bool made = X509_sign(certificate, key, EVP_sha256()) > 0 &&
                      SSL_CTX_use_certificate(context.native_handle(), certificate) == 1 &&
                      SSL_CTX_use_PrivateKey(context.native_handle(), key) == 1;
    // The context holds its own references, so both are released here, before the throw, on
    // success and failure alike.
    X509_free(certificate);
    EVP_PKEY_free(key);
    if (!made) throw std::runtime_error("cannot use the test certificate");
}

}  // namespace

struct ForeignHost::Impl {
    // Nothing runs this context, as all calls on it block. Declared first so that it outlives the
    // acceptor and sockets.
    asio::io_context io;
    asio::ssl::context tls{asio::ssl::context::tls_server};
    tcp::acceptor acceptor{io};
    std::thread accepting;

    mutable std::mutex mutex;
    std::map<std::string, Page> pages;
    std::vector<Asked> asked;
    std::vector<std::string> tunnels;
    // A list, because connection threads keep references to its elements while more are added.
    std::list<tcp::socket> sockets;  // closed at the end, so that every connection's thread returns
    std::vector<std::thread> connections;
    bool stopping = false;

    void accept_loop() {
        while (true) {
            tcp::socket socket(io);
            beast::error_code error;
            acceptor.accept(socket, error);
            // The stop flag is checked and the socket added under one lock: a socket is either in
            // the list when the destructor shuts the list down, or it is dropped here.
            std::lock_guard lock(mutex);
            if (error || stopping) return;
            sockets.push_back(std::move(socket));
            connections.emplace_back([this, at = std::prev(sockets.end())] { serve_connection(*at); });
        }
    }

    void serve_connection(tcp::socket& socket) {
        beast::error_code error;
        beast::flat_buffer buffer;
        http::request<http::empty_body> connect;
        http::read(socket, buffer, connect, error);
        if (error || connect.method() != http::verb::connect) return;
        std::string host(connect.target());
        // "a.test:443" becomes "a.test"; the last colon is used, so the colons inside an IPv6
        // address stay.
        host = host.substr(0, host.rfind(':'));
        {
            // Recorded before the handshake, so a client that refuses the certificate still shows
            // up.
            std::lock_guard lock(mutex);
            tunnels.push_back(host);
        }
        const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
        asio::write(socket, asio::buffer(established), error);
        if (error) return;
        // Wraps the listed socket by reference, so shutting that one down also ends a read on this
        // stream.
        asio::ssl::stream<tcp::socket&> stream(socket, tls);
        stream.handshake(asio::ssl::stream_base::server, error);
        if (error) return;
        // Kept across requests, since a read may already have taken in bytes of the next one.
        beast::flat_buffer inner;
        while (true) {
            http::request<http::string_body> request;
            http::read(stream, inner, request, error);
            if (error) return;
            const std::string target(request.target());
            // A copy, so the answer is written without the lock while serve may replace the page.
            std::optional<Page> page;
            {
                std::lock_guard lock(mutex);
                asked.push_back({host, std::string(request.method_string()), target});
                // "/a?x=1" is looked up as "/a"; without a question mark the whole target is used.
                const auto found = pages.find(target.substr(0, target.find('?')));
                if (found != pages.end()) page = found->second;
            }
            http::response<http::string_body> response{page ? http::status::ok : http::status::not_found,
                                                       request.version()};
            response.set(http::field::content_type, page ? page->content_type : "text/plain");
            response.set(http::field::cache_control, "no-store");
            response.body() = page ? page->body : "";
            response.keep_alive(request.keep_alive());
            // Sets the Content-Length, without which the client could not tell where the body ends
            // on a kept connection.
            response.prepare_payload();
            http::write(stream, response, error);
            if (error || !request.keep_alive()) return;
        }
    }
};

ForeignHost::ForeignHost() : impl_(std::make_unique<Impl>()) {
    make_identity(impl_->tls);
    // Port 0 lets the system choose a free port, which proxy_url reads back.
    const tcp::endpoint loopback(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(loopback.protocol());
    impl_->acceptor.bind(loopback);
    impl_->acceptor.listen();
    impl_->accepting = std::thread([this] { impl_->accept_loop(); });
}

ForeignHost::~ForeignHost() {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
        beast::error_code ignored;
        // Shutdown makes blocked reads return, while the socket objects stay valid for the threads
        // still using them.
        for (auto& socket : impl_->sockets) socket.shutdown(tcp::socket::shutdown_both, ignored);
    }
    // Wakes the blocking accept: a connection of our own, then the close.
    {
        tcp::socket poke(impl_->io);
        beast::error_code ignored;
        poke.connect(impl_->acceptor.local_endpoint(), ignored);
        impl_->accepting.join();
    }
    // Safe to walk without the lock once the accepting thread has ended, as only that thread adds
    // here; holding it would block threads that need it to finish.
    for (auto& connection : impl_->connections) connection.join();
}

std::string ForeignHost::proxy_url() const {
    return "http://127.0.0.1:" + std::to_string(impl_->acceptor.local_endpoint().port());
}

void ForeignHost::serve(const std::string& path, Page page) {
    std::lock_guard lock(impl_->mutex);
    impl_->pages[path] = std::move(page);
}

std::vector<ForeignHost::Asked> ForeignHost::asked() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->asked;
}

std::vector<std::string> ForeignHost::tunnels() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->tunnels;
}

}  // namespace qs::test
