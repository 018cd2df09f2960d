// The configuration the program carries inside itself: identity, deep-link
// scheme, update feed, and the content-security policy of the shell's own pages.
#pragma once

#include <expected>
#include <string>
#include <cstddef>
#include <string_view>
#include <vector>

namespace qs::config {

inline constexpr std::string_view product_name = "Quillaron Studio";
// Also the version every HTTP client, the state document and the splash report.
inline constexpr std::string_view version = "0.3.0";
inline constexpr std::string_view description = "Quillaron Studio — desktop shell";
inline constexpr std::string_view package_name = "quillaron-desktop";
inline constexpr std::string_view deep_link_scheme = "quillaron-studio";
inline constexpr std::string_view user_agent_product = "QuillaronStudioDesktop/";
// The largest JSON answer of the service's API that the program takes (reads,
// session mints, writes): far above any page the service sends. A longer one
// is stopped as it arrives; photo bytes have their own limits.
inline constexpr std::size_t api_answer_limit = std::size_t{32} << 20;

// The shell's own pages (splash, settings, legal documents) come from this
// scheme; the studio web application comes from "studio://localhost".
inline constexpr std::string_view shell_scheme = "quillaron-shell";
inline constexpr std::string_view shell_host = "localhost";

// Reverse-domain identifier: names the data folder, the session-bus name and
// the keychain service.
std::string_view app_id();

// "QuillaronStudioDesktop/0.3.0".
std::string user_agent();

// Address of a shell page, "quillaron-shell://localhost/" + key.
std::string shell_page_url(std::string_view key);

// The signed update feed and the public half of its key.
std::string update_endpoint();
std::string_view update_public_key();
inline constexpr bool require_signed_version = true;

// "'sha256-…'" of every embedded script file, in key order.
const std::vector<std::string>& script_hashes();

// The style-nonce token of a page; each occurrence gets a fresh nonce per serving.
inline constexpr std::string_view style_nonce_token = "{{style-nonce}}";

// A shell page ready to serve: the page with its nonces filled in, and the
// Content-Security-Policy header that goes with it.
struct ShellPage {
    std::string body;
    std::string policy;
};

// Fails only when the system's random source does.
std::expected<ShellPage, std::string> shell_page(std::string_view html);

// The policy for a page with the given style nonces (without quotes).
std::string shell_page_policy(const std::vector<std::string>& style_nonces);

}  // namespace qs::config
