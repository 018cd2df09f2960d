/*
 * Builds the identity strings and addresses the program uses from constants fixed at build time,
 * and pairs each shell page with its content-security policy. shell_page fills the nonces into the
 * page and hands the same ones to shell_page_policy, which adds the script hashes computed once
 * from the embedded files. Body and policy of one ShellPage belong together: a nonce in the page
 * only counts when the policy sent with it names the same value.
 */
#include "config.h"

#include "build_config.h"
#include "embedded.h"
#include "platform/crypto.h"

namespace qs::config {

static_assert(std::string_view(qs::build::version) == version,
              "the project version and the program's version must stay equal");

std::string_view app_id() {
    return qs::build::app_id;
}

std::string user_agent() {
    return std::string(user_agent_product) + std::string(version);
}

std::string shell_page_url(std::string_view key) {
    std::string url(shell_scheme);
    url += "://";
    url += shell_host;
    url += '/';
    url += key;
    return url;
}

std::string update_endpoint() {
    // Trailing slashes go first so that the join has exactly one: a host ending in "//" and one
    // without a slash give the same address.
    std::string base = qs::build::update_feed_host;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base + "/desktop/latest.json";
}

std::string_view update_public_key() {
    return qs::build::update_public_key;
}

const std::vector<std::string>& script_hashes() {
    static const std::vector<std::string> hashes = [] {
        std::vector<std::string> out;
        for (const auto& file : embedded::files()) {
            const auto key = file.key;
            // The length is tested first because size() - 3 would wrap for a shorter key and make
            // substr throw.
            if (key.size() < 3 || key.substr(key.size() - 3) != ".js") continue;
            // The studio web application is not a shell page and runs under its own policy.
            if (key.starts_with("studio/")) continue;
            const auto digest = platform::sha256(file.bytes);
            out.push_back("'sha256-" + platform::base64(digest) + "'");
        }
        return out;
    }();
    return hashes;
}

std::string shell_page_policy(const std::vector<std::string>& style_nonces) {
    std::string policy = "default-src 'self'; script-src 'self'";
    for (const auto& hash : script_hashes()) {
        policy += ' ';
        policy += hash;
    }
    // Browsers that support nonces ignore 'unsafe-inline' once a nonce stands in the same
    // directive, so it takes effect only for pages without style nonces.
    policy += "; style-src 'self' 'unsafe-inline'";
    for (const auto& nonce : style_nonces) {
        policy += " 'nonce-" + nonce + "'";
    }
    // Commands travel as script messages, so pages need no connection beyond
    // their own origin.
    policy += "; img-src 'self' data:; connect-src 'self'";
    return policy;
}

std::expected<ShellPage, std::string> shell_page(std::string_view html) {
    ShellPage page;
    std::vector<std::string> nonces;
    std::size_t at = 0;
    while (true) {
        const auto found = html.find(style_nonce_token, at);
        page.body.append(html.substr(at, found == std::string_view::npos ? std::string_view::npos : found - at));
        if (found == std::string_view::npos) break;
        auto bytes = platform::random_bytes(16);
        if (!bytes) return std::unexpected(bytes.error());
        nonces.push_back(platform::base64url(*bytes));
        page.body += nonces.back();
        // The search goes on behind the token in the source text, so an inserted nonce is not
        // searched itself.
        at = found + style_nonce_token.size();
    }
    page.policy = shell_page_policy(nonces);
    return page;
}

}  // namespace qs::config
