#pragma once
// Sign-in through the system browser and sign-out.

#include <optional>
#include <string>
#include <string_view>

#include "commands/dispatcher.hpp"
#include "net/http_client.hpp"

namespace korvel::commands {

struct UserInfo {
    std::string username;
    std::optional<std::string> name, avatarUrl;
};

struct SessionResponse {
    UserInfo user;
};

Result<SessionResponse> session_response_from_json(std::string_view body);

// GET <base>/auth/session with the key as bearer token; refused before
// sending when `base` is not where the key may go (net::check_credential_url).
Result<SessionResponse> verify_session(net::HttpClient& http, const std::string& base, const std::string& key);

// Sent while a sign-in goes on after its browser could not be opened, with
// {serverUrl, error, url}: the failure's text and the sign-in address for the
// user to open by hand. The address holds the callback's nonce: it goes to
// the interface, never into the log.
inline constexpr std::string_view kBrowserFailedEvent = "login-browser-failed";
// What the event tells the user; the cause is logged.
inline constexpr std::string_view kBrowserFailedText = "Could not open a web browser. Open this address to sign in:";

Result<ojson> login_command(const Args& a, CommandContext& ctx);
// Ends the sign-ins in progress: each answers "Sign-in cancelled" and stores
// nothing. A later sign-in runs as usual.
Result<ojson> cancel_login_command(const Args& a, CommandContext& ctx);
Result<ojson> logout_command(const Args& a, CommandContext& ctx);

}  // namespace korvel::commands
