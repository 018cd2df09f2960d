/*
 * Carries one HTTP request through libcurl and turns what happened into a Response or an Error.
 * Client::send checks the request, builds the header list, asks for a proxy, borrows an easy
 * handle and runs the transfer on the calling thread. Meanwhile on_header, on_body and on_progress
 * record into a Transfer, whose final_status stays 0 until the headers of the real answer are
 * complete; that value decides what happens to body bytes and which kind of error is reported.
 * Copies of a Client share idle handles and proxy answers under one mutex. A client with a
 * Transport leaves send after the checks and never reaches libcurl's transfer.
 */
#include "platform/http.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>

#include <curl/curl.h>
#include <gio/gio.h>

namespace qs::http {
namespace {

// libcurl's documentation of the installed 7.88 lists a shared connection cache
// (CURLSH with CURL_LOCK_DATA_CONNECT) as not thread-safe (KNOWN_BUGS 11.11), so
// connections are kept by easy handles instead: each request borrows an idle handle,
// with its open connections, and gives it back.
constexpr std::size_t max_idle_handles = 8;
constexpr long max_redirects = 10;

bool same_word(std::string_view a, std::string_view b) {
    // The sizes are compared first because std::equal reads as many characters from `b` as `a`
    // has. The casts are needed since tolower is undefined for negative char values.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

bool is_sensitive(const Header& header) {
    return header.sensitive || same_word(header.name, "authorization") ||
           same_word(header.name, "proxy-authorization");
}

}  // namespace

bool is_json_type(std::string_view content_type) {
    // Without a ';' find gives npos and substr keeps the whole text. "Application/JSON ;
    // charset=utf-8" is cut and trimmed to "Application/JSON".
    auto type = content_type.substr(0, content_type.find(';'));
    while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
    while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
    // The size test keeps `size() - 5` from wrapping around and demands something before the
    // suffix: "application/problem+json" passes, while "+json" and "problem+json" do not.
    return same_word(type, "application/json") ||
           (type.size() > 5 && same_word(type.substr(type.size() - 5), "+json") && type.find('/') != std::string_view::npos);
}

bool is_token(std::string_view text) {
    static constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || extra.find(c) != std::string_view::npos;
    });
}

namespace {

bool is_header_value(std::string_view text) {
    // The length 3 is given because the literal contains a NUL, where a view built from the
    // pointer alone would end. A line break in a value would start a new header line, and a NUL
    // would cut the line short in c_str().
    return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    // Line ends are stripped too, so the blank line that closes a header block reaches on_header
    // as an empty view.
    while (!text.empty() &&
           (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

void ensure_curl_global() {
    // A local static is initialized once even when several threads construct their first client
    // together.
    static const bool done = [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        return true;
    }();
    (void)done;
}

struct Origin {
    std::string scheme;
    std::string host;
    std::string port;
    // The port is always written out, so an https URL without a port and one with :443 give the
    // same key for the proxy cache.
    std::string text() const { return scheme + "://" + host + ":" + port + "/"; }
};

// Scheme (lower case), host and port of an http or https URL; nullopt for anything else.
std::optional<Origin> origin_of(const std::string& url) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), curl_url_cleanup);
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
        return std::nullopt;
    // curl_url_get allocates the string it returns, so it is copied and freed with curl_free here.
    auto part = [&](CURLUPart which, unsigned flags) -> std::optional<std::string> {
        char* value = nullptr;
        if (curl_url_get(handle.get(), which, &value, flags) != CURLUE_OK || !value) return std::nullopt;
        std::string text(value);
        curl_free(value);
        return text;
    };
    auto scheme = part(CURLUPART_SCHEME, 0);
    auto host = part(CURLUPART_HOST, 0);
    // With this flag a URL that names no port yields its scheme's default, 80 or 443; without it
    // the lookup would fail and the URL would be rejected.
    auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!scheme || !host || !port || host->empty() || (*scheme != "http" && *scheme != "https"))
        return std::nullopt;
    return Origin{*scheme, *host, *port};
}

// State of one transfer, seen by libcurl's callbacks.
struct Transfer {
    explicit Transfer(const Request& r) : request(r) {}

    // Held by reference, so the request must outlive the transfer; both stay alive within send.
    const Request& request;
    int status = 0;             // of the header block being read
    bool has_location = false;  // that block names a Location
    // Headers of the block being read. They move to `headers` only once the block proves to be the
    // answer, so those of followed redirects are dropped.
    std::vector<std::pair<std::string, std::string>> block;
    int final_status = 0;  // set once the answer's own headers are complete
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // The callbacks set these three flags just before they abort, so that send can name the real
    // cause instead of libcurl's general message.
    bool cancelled = false;
    bool sink_refused = false;
    bool too_large = false;

    // The limit of this answer's body, by its content type once its headers are in.
    std::size_t body_limit() const {
        // With max_body 1000 and max_file_body 50000, an "image/png" answer may hold 50000 bytes
        // and an "application/json" one 1000. The first Content-Type decides.
        if (!request.max_file_body) return request.max_body;
        for (const auto& [name, value] : headers) {
            if (same_word(name, "content-type")) return is_json_type(value) ? request.max_body : *request.max_file_body;
        }
        return request.max_body;
    }
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const size_t n = size * count;
    if (t.final_status != 0) return n;  // trailers
    std::string_view line = trim(std::string_view(data, n));
    if (line.starts_with("HTTP/")) {
        // A new block: after a 1xx, or after a redirect that libcurl follows.
        size_t space = line.find(' ');
        int code = 0;
        if (space != std::string_view::npos) {
            // Builds the code digit by digit: "HTTP/1.1 404 Not Found" gives 4, 40, 404. A status
            // line without a space leaves it 0.
            for (char c : line.substr(space + 1, 3))
                code = std::isdigit(static_cast<unsigned char>(c)) ? code * 10 + (c - '0') : 0;
        }
        t.status = code;
        t.has_location = false;
        t.block.clear();
    } else if (line.empty()) {
        // libcurl follows every 3xx that names a Location; any other block of 200 or
        // more is the answer itself.
        bool followed = t.status >= 300 && t.status < 400 && t.has_location;
        // For a followed 302 and then a 200, the first block is passed over and the second becomes
        // the answer. A 100 is below 200 and is passed over as well.
        if (t.status >= 200 && !followed) {
            t.final_status = t.status;
            t.headers = std::move(t.block);
        }
    } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
        // Split at the first colon, so a value may contain more of them. Lines without a colon are
        // ignored.
        std::string_view name = trim(line.substr(0, colon));
        if (same_word(name, "location")) t.has_location = true;
        t.block.emplace_back(std::string(name), std::string(trim(line.substr(colon + 1))));
    }
    return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const size_t n = size * count;
    if (t.final_status == 0) return n;  // the body of a redirect being followed
    if (!t.request.body_sink) {
        const std::size_t limit = t.body_limit();
        // Written as a subtraction so that the sum cannot overflow. The body never exceeds a
        // nonzero limit, because bytes are appended only after this test: with a limit of 100 and
        // 90 held, a chunk of 10 fits and one of 11 aborts.
        if (limit != 0 && n > limit - t.body.size()) {
            t.too_large = true;
            return 0;
        }
        t.body.append(data, n);
        return n;
    }
    // An exception must not unwind through libcurl's C code, so a sink that throws counts as one
    // that refuses.
    try {
        if (t.request.body_sink(std::string_view(data, n))) return n;
    } catch (...) {
    }
    t.sink_refused = true;
    return 0;  // any count but n aborts the transfer
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& t = *static_cast<Transfer*>(user);
    if (!t.request.cancel) return 0;
    try {
        t.cancelled = t.request.cancel();
    } catch (...) {
        // A cancel check that throws is taken as a request to stop.
        t.cancelled = true;
    }
    return t.cancelled ? 1 : 0;
}

struct SlistFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

std::optional<std::string> Response::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (same_word(key, name)) return value;
    }
    return std::nullopt;
}

std::string_view word(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::no_answer:
            return "no_answer";
        case ErrorKind::body_failed:
            return "body_failed";
    }
    // Reached only by a value outside the enumerators.
    return "no_answer";
}

std::optional<std::string> glib_proxy_for(const std::string& url) {
    GProxyResolver* resolver = g_proxy_resolver_get_default();  // not owned
    // The dummy resolver answers "direct://" for everything, which would hide the
    // proxy environment variables that libcurl reads itself.
    if (!resolver || std::string_view(G_OBJECT_TYPE_NAME(resolver)) == "GDummyProxyResolver")
        return std::nullopt;
    GError* error = nullptr;
    // This call can block, for example on a proxy script, which is why proxy_for makes its lookup
    // without the lock.
    gchar** proxies = g_proxy_resolver_lookup(resolver, url.c_str(), nullptr, &error);
    if (!proxies) {
        g_clear_error(&error);
        return std::nullopt;
    }
    std::optional<std::string> chosen;
    // The first usable entry wins. Entries with an unknown scheme are skipped, and if none remains
    // the result is nullopt, not "".
    for (gchar** entry = proxies; *entry && !chosen; ++entry) {
        std::string_view uri = *entry;
        size_t sep = uri.find("://");
        if (sep == std::string_view::npos) continue;
        std::string_view scheme = uri.substr(0, sep);
        if (uri == "direct://") {
            chosen = "";
        } else if (scheme == "socks") {
            chosen = "socks5://" + std::string(uri.substr(sep + 3));
        } else if (scheme == "http" || scheme == "https" || scheme == "socks4" || scheme == "socks4a" ||
                   scheme == "socks5" || scheme == "socks5h") {
            chosen = std::string(uri);
        }
    }
    g_strfreev(proxies);
    return chosen;
}

// What all copies of a Client have in common. The user agent, lookup and transport are set while
// the client is being made and only read afterwards, so they need no lock.
struct Client::Shared {
    std::string user_agent;
    ProxyLookup lookup;
    Transport transport;  // when set, in place of libcurl
    std::mutex mutex;  // guards idle and proxies; never held across a transfer or a lookup
    std::vector<CURL*> idle;
    std::map<std::string, std::optional<std::string>> proxies;

    ~Shared() {
        for (CURL* easy : idle) curl_easy_cleanup(easy);
    }

    // The handle passes to the caller, who must return it through give_back. The one used last
    // goes out first; when none is idle a new one is made, which may be null.
    CURL* take() {
        {
            std::lock_guard lock(mutex);
            if (!idle.empty()) {
                CURL* easy = idle.back();
                idle.pop_back();
                return easy;
            }
        }
        return curl_easy_init();
    }

    void give_back(CURL* easy) {
        // Also drops the pointers into send's local variables and the method and timeout of this
        // request, which the next borrower would otherwise inherit. It runs before the handle is
        // visible to other threads.
        curl_easy_reset(easy);  // keeps the handle's live connections
        {
            std::lock_guard lock(mutex);
            if (idle.size() < max_idle_handles) {
                idle.push_back(easy);
                return;
            }
        }
        curl_easy_cleanup(easy);
    }

    std::optional<std::string> proxy_for(const Origin& origin) {
        if (!lookup) return std::nullopt;
        const std::string key = origin.text();
        {
            std::lock_guard lock(mutex);
            if (auto found = proxies.find(key); found != proxies.end()) return found->second;
        }
        // Only the origin is handed over: a proxy script need not see paths or queries.
        std::optional<std::string> answer;
        try {
            answer = lookup(key);
        } catch (...) {
            answer.reset();
        }
        std::lock_guard lock(mutex);
        // Failed lookups are kept as nullopt too and are not repeated. Two threads may miss
        // together and both look up; emplace then keeps the answer stored first.
        proxies.emplace(key, answer);
        return answer;
    }
};

Client::Client(std::string user_agent) : Client(std::move(user_agent), glib_proxy_for) {}

Client::Client(std::string user_agent, ProxyLookup proxy_lookup) : shared_(std::make_shared<Shared>()) {
    ensure_curl_global();
    shared_->user_agent = std::move(user_agent);
    shared_->lookup = std::move(proxy_lookup);
}

Client Client::carried_by(std::string user_agent, Transport transport) {
    // The lookup only fills the constructor's parameter: send returns through the transport before
    // it would ask for a proxy.
    Client client(std::move(user_agent), [](const std::string&) { return std::optional<std::string>(""); });
    client.shared_->transport = std::move(transport);
    return client;
}

const std::string& Client::user_agent() const { return shared_->user_agent; }

std::expected<Response, Error> Client::send(const Request& request) const {
    // Keeps the handle pool alive until give_back, even if the Client is destroyed during the
    // transfer.
    const std::shared_ptr<Shared> shared = shared_;
    auto refuse = [](std::string detail) {
        return std::unexpected(Error{ErrorKind::no_answer, 0, std::move(detail)});
    };

    std::optional<Origin> origin = origin_of(request.url);
    if (!origin) return refuse("not an http or https address");
    if (!is_token(request.method)) return refuse("invalid method");

    std::unique_ptr<curl_slist, SlistFree> header_list;
    auto add_line = [&](const std::string& line) {
        // On failure curl_slist_append returns null and leaves the list as it was. On success it
        // returns the head, usually the same pointer, so the old one is released before reset;
        // otherwise reset would free the list it is about to hold.
        curl_slist* grown = curl_slist_append(header_list.get(), line.c_str());
        if (grown) {
            (void)header_list.release();
            header_list.reset(grown);
        }
        return grown != nullptr;
    };
    bool has_content_type = false;
    for (const Header& header : request.headers) {
        if (!is_token(header.name) || !is_header_value(header.value)) {
            // A malformed name is not repeated in the message, and neither is the value, which may
            // be secret.
            return refuse("invalid header " + (is_token(header.name) ? header.name : std::string("name")));
        }
        has_content_type = has_content_type || same_word(header.name, "content-type");
        // "Name:" would tell libcurl to drop the header; "Name;" sends it empty.
        if (!add_line(header.value.empty() ? header.name + ";" : header.name + ": " + header.value)) {
            return refuse("out of memory");
        }
    }
    if (shared->transport) {
        auto answer = shared->transport(request);
        if (!answer) return answer;
        if (request.max_body != 0 && answer->body.size() > request.max_body) {
            return std::unexpected(Error{ErrorKind::body_failed, answer->status, "the body is longer than allowed"});
        }
        // The sink receives the whole body in one call. The body is then cleared, so that it is
        // not delivered a second time in the Response.
        if (request.body_sink) {
            const bool taken = request.body_sink(answer->body);
            answer->body.clear();
            if (!taken) return std::unexpected(Error{ErrorKind::body_failed, answer->status, "the body was refused"});
        }
        return answer;
    }
    // POST, PUT and PATCH send a body even when it is empty. DELETE sends one only if there are
    // bytes, and a body given with GET or HEAD is not sent.
    const bool sends_body = request.method == "POST" || request.method == "PUT" ||
                            request.method == "PATCH" ||
                            (!request.body.empty() && request.method != "GET" && request.method != "HEAD");
    // libcurl would label a body form-encoded, and would wait up to a second for
    // "100 Continue" before sending a large one.
    if ((sends_body && !has_content_type && !add_line("Content-Type:")) || !add_line("Expect:")) {
        return refuse("out of memory");
    }

    const std::optional<std::string> proxy = shared->proxy_for(*origin);

    // From here until give_back there must be no early return, or the handle would be lost.
    CURL* easy = shared->take();
    if (!easy) return refuse("cannot create a transfer");
    Transfer transfer(request);
    // Starts out empty, so a nonzero first byte later shows that libcurl wrote a message.
    char error_text[CURL_ERROR_SIZE] = {};

    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    // Keeps libcurl from using signals for time-outs, which would disturb other threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, shared->user_agent.c_str());
    // libcurl keeps only the pointer, so the list must live until the transfer ends.
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, header_list.get());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // Only reads follow a redirect: a write is never sent again to another
    // address, so its 3xx is the answer.
    const bool follows = request.method == "GET" || request.method == "HEAD";
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, follows ? 1L : 0L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, max_redirects);
    curl_easy_setopt(easy, CURLOPT_UNRESTRICTED_AUTH, 0L);  // authorization stays with its host
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
    if (proxy) curl_easy_setopt(easy, CURLOPT_PROXY, proxy->c_str());  // "" also turns off the environment's
    if (request.timeout.count() > 0)
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &transfer);
    // Progress calls are off by default; without this on_progress would not run and `cancel` would
    // never be polled.
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);

    // POST needs no branch, since setting the body below makes the request a POST. For PUT or
    // PATCH, CUSTOMREQUEST replaces just the method word while the body travels the same way.
    if (request.method == "GET") {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (request.method != "POST") {
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (sends_body) {
        // The explicit size lets a body contain NUL bytes, where libcurl would otherwise measure
        // it with strlen. POSTFIELDS does not copy the bytes; `request` keeps them alive.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
    }

    const CURLcode code = curl_easy_perform(easy);
    long status = 0;
    // Read before give_back, after which another thread may be using the handle.
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    std::string detail = transfer.cancelled      ? "cancelled"
                         : transfer.sink_refused ? "body refused by its receiver"
                         : transfer.too_large    ? "body larger than the request allows"
                         : error_text[0] != '\0' ? std::string(error_text)
                                                 : std::string(curl_easy_strerror(code));
    shared->give_back(easy);

    // This happens for a 303 that names a Location in reply to a POST: on_header expects it to be
    // followed, but following is off. Its headers are still in `block`.
    if (code == CURLE_OK && transfer.final_status == 0 && status >= 200) {
        // libcurl ended on a block it did not follow after all.
        transfer.final_status = static_cast<int>(status);
        transfer.headers = std::move(transfer.block);
    }
    if (code == CURLE_OK && transfer.final_status != 0) {
        return Response{transfer.final_status, std::move(transfer.headers), std::move(transfer.body)};
    }
    // libcurl's messages name hosts, not headers; a sensitive value that turns up
    // anyway is cut out.
    for (const Header& header : request.headers) {
        // An empty value is skipped because find would match it at every position.
        if (!is_sensitive(header) || header.value.empty()) continue;
        static constexpr std::string_view hidden = "[hidden]";
        // The search resumes behind the inserted text. A value such as "hid" occurs in "[hidden]"
        // itself and would otherwise be replaced without end.
        for (size_t at = detail.find(header.value); at != std::string::npos;
             at = detail.find(header.value, at + hidden.size())) {
            detail.replace(at, header.value.size(), hidden);
        }
    }
    // A connection cut in the middle of a 200's body gives body_failed with status 200; one that
    // fails before any final headers gives no_answer with status 0.
    if (transfer.final_status == 0) return std::unexpected(Error{ErrorKind::no_answer, 0, std::move(detail)});
    return std::unexpected(Error{ErrorKind::body_failed, transfer.final_status, std::move(detail), transfer.too_large});
}

}  // namespace qs::http
