/*
 * Signs the user in through the browser and out again. A sign-in starts a local callback server,
 * opens an address that names it, waits for the key to come back, checks the key with one request,
 * then stores the configuration and hands it to the upload queue. The shared SignIns object,
 * guarded by one mutex, lets other threads end a sign-in: the server is registered there before
 * the browser opens and removed before it is destroyed. A user's cancel takes effect up to the
 * call to claim; after that the sign-in runs to its end.
 */
#include "commands/auth_commands.hpp"

#include <nlohmann/json.hpp>

#include <sys/wait.h>

#include <thread>

#include "commands/config_commands.hpp"
#include "logging.hpp"
#include "net/url_policy.hpp"
#include "upload_queue/queue.hpp"

namespace korvel::commands {

namespace {

constexpr const char* kTarget = "korvel_desktop::commands";

void log_info(const std::string& message, const std::vector<logging::Field>& fields = {}) {
    logging::app_log(logging::Level::Info, kTarget, message, fields);
}

// The callback address's nonce is all a page needs to hand this program a
// key of its choosing: it goes to the browser (and to the user, to open by
// hand), never into the log.
std::string without_nonce(std::string text, const auth_server::AuthServer& server) {
    // The nonce is what follows the last slash, so a callback address ending in "/callback/abc"
    // yields "abc". Masking that segment alone also covers auth_url, where the callback address is
    // percent-encoded and would not match as a whole. Without any slash, npos + 1 wraps to 0 and
    // the whole address is masked.
    const std::string& url = server.callback_url();
    return net::redact_credential(std::move(text), std::string_view(url).substr(url.rfind('/') + 1));
}

std::string redact(std::string text, const std::string& key) { return net::redact_credential(std::move(text), key); }

// The key goes only where uploads may send it; a sign-in elsewhere is
// refused before anything is started or sent.
Status check_server_url(const std::string& base) {
    // The check's own code is kept, so callers can still tell the kind of refusal under the new
    // text.
    if (auto ok = net::check_credential_url(base); !ok) return err(ok.code(), "Cannot sign in: " + ok.error());
    return {};
}

// Starts xdg-open on the address and gives it a while to report failure.
// One still busy then (it may run a browser in the foreground) is left to
// run and reaped later.
Status open_browser(const std::string& url, SignIns& sign_ins, const auth_server::AuthServer& server,
                    std::chrono::milliseconds opener_wait) {
    auto program = process::find_on_path("xdg-open");
    if (!program) return err(ErrorCode::NotFound, "xdg-open was not found on PATH");
    auto child = process::ChildProcess::spawn(*program, {url});
    if (!child) return err("could not start xdg-open: " + child.error());
    // A steady clock keeps the wait the same length when the system time is changed.
    const auto deadline = std::chrono::steady_clock::now() + opener_wait;
    for (;;) {
        // The child is looked at before the deadline, so even a wait of zero reports an opener
        // that has already failed. Only a normal exit with status 0 is success; death by a signal
        // counts as a failure too.
        if (auto status = child->try_wait()) {
            if (WIFEXITED(*status) && WEXITSTATUS(*status) == 0) return {};
            return err("xdg-open " + process::describe_wait_status(*status));
        }
        // An ended sign-in also leaves the loop as success; finish_sign_in then looks for the
        // cancellation itself. The child is handed to keep so that a later reap can collect its
        // exit status.
        if (sign_ins.ending(&server) || std::chrono::steady_clock::now() >= deadline) {
            sign_ins.keep(std::move(child).value());
            return {};
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

Result<ojson> cancelled_sign_in() { return err("Sign-in cancelled"); }

// The sign-in goes on without a browser: the interface shows the address,
// which the user may open by hand, and its Cancel. The opener's own words
// are for the log; the user reads what to do.
void report_unopened_browser(CommandContext& ctx, const auth_server::AuthServer& server, const std::string& base,
                             const std::string& auth_url, const std::string& cause) {
    logging::app_log(logging::Level::Warn, kTarget, without_nonce(cause, server) + "; waiting for the address to be opened by hand",
                     {{"server_url", base}});
    // Without an application handle there is no interface to tell, and the log line above is all
    // that remains.
    if (!ctx.app) return;
    ojson payload = ojson::object();
    payload["serverUrl"] = base;
    payload["error"] = std::string(kBrowserFailedText);
    payload["url"] = auth_url;
    if (auto s = ctx.app->emit(std::string(kBrowserFailedEvent), payload); !s)
        logging::app_log(logging::Level::Warn, kTarget, "Could not tell the interface that the browser did not open: " + s.error());
}

// Runs with the server registered in SignIns by sign_in, which also removes it on return, so every
// early return here leaves that clean-up to the caller. Errors may still quote the callback
// address; sign_in masks it.
Result<ojson> finish_sign_in(CommandContext& ctx, auth_server::AuthServer& server, const std::string& base,
                             const std::string& auth_url, const SignIns::Settings& settings) {
    auto& state = *ctx.state;
    auto& sign_ins = *state.sign_ins;
    // The user's cancel is tested before the shutdown flag, so a sign-in ended by both answers
    // with the cancel text.
    if (sign_ins.called_off(&server)) return cancelled_sign_in();
    // Shutting down: no browser page for a sign-in nobody will finish.
    if (sign_ins.cancelled()) return err("Authentication failed: Server closed unexpectedly");
    // A browser that did not open does not end the sign-in, since the callback can still arrive
    // from an address opened by hand.
    if (auto s = open_browser(auth_url, sign_ins, server, settings.opener_wait); !s)
        report_unopened_browser(ctx, server, base, auth_url, "Failed to open browser: " + s.error());

    auto outcome = server.wait_for_callback_with_timeout(settings.callback_wait);
    // Called off while waiting, or just as the browser came back.
    if (sign_ins.called_off(&server)) return cancelled_sign_in();
    if (auto* e = std::get_if<auth_server::AuthError>(&outcome)) {
        using Kind = auth_server::AuthError::Kind;
        if (e->kind == Kind::Timeout) return err(ErrorCode::Timeout, "Authentication timed out after 5 minutes. Please try again.");
        if (e->kind == Kind::AuthFailed) return err("Authentication failed: " + e->text);
        return err("Authentication error: " + e->display());
    }
    // The error case has returned above, so the callback data is what is left. This is a reference
    // into outcome, which must stay in scope while data is used.
    const auto& data = std::get<auth_server::AuthCallbackData>(outcome);

    log_info("Verifying session with server", {{"server_url", base}});
    auto session = verify_session(*state.http, base, data.key);
    if (!session) return err(session.code(), "Failed to verify credentials: " + redact(session.error(), data.key));
    log_info("Session verified successfully", {{"username", session->user.username}});

    KorvelConfig config;
    config.apiKey = data.key;
    config.serverUrl = base;
    config.username = session->user.username;
    config.name = session->user.name;
    config.avatarUrl = session->user.avatarUrl;
    config.tenantId = data.tenant_id;
    config.tenantName = data.tenant_name;
    // Called off during verification: nothing is stored.
    if (!sign_ins.claim(&server)) return cancelled_sign_in();
    log_info("Saving authentication configuration");
    if (auto s = config::save_config(config); !s)
        return err(s.code(), "Failed to save configuration: " + redact(s.error(), data.key));
    log_info("Configuration saved successfully");

    // The queue gets the configuration only after it was saved, so a failed save leaves the queue
    // with its former one. The move comes last because config is not read again.
    state.upload_queue->set_config(std::move(config));
    log_info("Upload queue configuration updated");
    return ojson(nullptr);
}

}  // namespace

// Returns a copy made under the lock, so a running sign-in keeps its values when set_settings is
// called meanwhile.
SignIns::Settings SignIns::settings() const {
    std::lock_guard lk(mu_);
    return settings_;
}

void SignIns::set_settings(Settings s) {
    std::lock_guard lk(mu_);
    settings_ = std::move(s);
}

// Once cancel_all has run, a newcomer is cancelled here and not registered. Flag and set are
// handled under one lock, so a server that starts during shutdown is either found by cancel_all or
// stopped here.
void SignIns::add(auth_server::AuthServer* server) {
    std::lock_guard lk(mu_);
    if (cancelled_) {
        server->cancel();
        return;
    }
    active_.insert(server);
}

// Must run before the server is destroyed, since both sets hold bare pointers. A mark left behind
// could also make a later server at the same address look called off. Erasing a pointer that is
// absent, as after claim, does nothing.
void SignIns::remove(auth_server::AuthServer* server) {
    std::lock_guard lk(mu_);
    active_.erase(server);
    called_off_.erase(server);
}

// The mark is set before the server is cancelled, so a thread woken by the cancel finds it and
// answers as cancelled. With no sign-in registered nothing is marked, and later sign-ins are
// unaffected.
void SignIns::cancel_waiting() {
    std::lock_guard lk(mu_);
    for (auto* s : active_) {
        called_off_.insert(s);
        s->cancel();
    }
}

// True for either reason to stop, the user's cancel or shutdown; called_off tells only of the
// first.
bool SignIns::ending(const auth_server::AuthServer* server) const {
    std::lock_guard lk(mu_);
    return cancelled_ || called_off_.count(server) > 0;
}

bool SignIns::called_off(const auth_server::AuthServer* server) const {
    std::lock_guard lk(mu_);
    return called_off_.count(server) > 0;
}

// The point after which the user's cancel has no effect. Test and removal share one lock: either
// cancel_waiting came first and this returns false, or the server is gone from the active set and
// cancel_waiting no longer sees it. Shutdown is not tested here, so a sign-in already verified is
// still stored.
bool SignIns::claim(auth_server::AuthServer* server) {
    std::lock_guard lk(mu_);
    if (called_off_.count(server)) return false;
    active_.erase(server);
    return true;
}

// Leaves the called-off marks alone, so sign-ins ended by shutdown do not answer with the user's
// cancel text. The flag stays set and makes add turn away later servers.
void SignIns::cancel_all() {
    std::lock_guard lk(mu_);
    cancelled_ = true;
    for (auto* s : active_) s->cancel();
}

bool SignIns::cancelled() const {
    std::lock_guard lk(mu_);
    return cancelled_;
}

void SignIns::keep(process::ChildProcess child) {
    std::lock_guard lk(mu_);
    lingering_.push_back(std::move(child));
}

// Drops the children that have exited and keeps those still running. try_wait is what collects an
// exit status; an exited child nobody waits for stays behind as a zombie process.
void SignIns::reap() {
    std::lock_guard lk(mu_);
    std::erase_if(lingering_, [](process::ChildProcess& c) { return c.try_wait().has_value(); });
}

// Only the username is required. An empty object is refused for the missing user field, while a
// user of null is refused for its type, so the two errors tell the cases apart.
Result<SessionResponse> session_response_from_json(std::string_view body) {
    auto parsed = parse_json_strict(body);
    if (!parsed) return std::move(parsed).take_error();
    KORVEL_TRY(require_object(*parsed));
    auto user = parsed->find("user");
    if (user == parsed->end()) return err("missing field `user`");
    if (!user->is_object()) return err("invalid type for `user`: " + json_type_name(*user) + ", expected an object");
    SessionResponse out;
    KORVEL_TRY_ASSIGN(out.user.username, read_required_string(*user, "username"));
    KORVEL_TRY_ASSIGN(out.user.name, read_optional_string(*user, "name"));
    KORVEL_TRY_ASSIGN(out.user.avatarUrl, read_optional_string(*user, "avatarUrl"));
    return out;
}

// Checks the address itself although sign_in has done so, because it can be called on its own and
// must not send the key elsewhere. The response is limited to 1 << 20 bytes, which is 1 MiB.
Result<SessionResponse> verify_session(net::HttpClient& http, const std::string& base, const std::string& key) {
    KORVEL_TRY(check_server_url(base));
    net::HttpRequest req;
    req.method = "GET";
    req.url = base + "/auth/session";
    req.headers = {{"Authorization", "Bearer " + key}};
    // Its text goes into a log line and, on failure, an error line.
    req.max_response_bytes = 1u << 20;
    log_info("Making request to: " + req.url);
    auto response = http.send(req);
    if (!response) return err(response.code(), redact(response.error(), key));
    const std::string status = net::status_line_text(response->status);
    log_info("Response status: " + status);
    // The key is masked before the status is looked at, so the log lines, the error text and the
    // parser below all get the masked body.
    std::string body = redact(std::move(response->body), key);
    // Only 200 to 299 counts as verified; a 304 or a 401 takes the error path.
    if (response->status >= 200 && response->status < 300) {
        logging::app_log(logging::Level::Debug, kTarget, "Session verification response", {{"response_body", body}});
        return session_response_from_json(body);
    }
    log_info("Error response body: " + body);
    return err(ErrorCode::InvalidInput, "Session verification failed with status: " + status + " - " + body);
}

namespace {

// Owns the callback server for the whole sign-in. The address is checked before the server starts,
// and openers left by earlier sign-ins are collected on the way.
Result<ojson> sign_in(const std::string& base, CommandContext& ctx) {
    KORVEL_TRY(check_server_url(base));
    auto& sign_ins = *ctx.state->sign_ins;
    sign_ins.reap();
    const auto settings = sign_ins.settings();
    auto started = auth_server::AuthServer::start(settings.server);
    if (auto* e = std::get_if<auth_server::AuthError>(&started))
        return err("Failed to start authentication server: " + e->display());
    auto server = std::move(std::get<std::unique_ptr<auth_server::AuthServer>>(started));
    // Encoding keeps the callback address a single query value. The base is joined as given, so
    // the check above and the request later see the same string.
    const std::string auth_url = base + "/auth/desktop?redirect_uri=" + net::percent_encode(server->callback_url());
    log_info("Authentication server started", {{"port", std::to_string(server->port())},
                                                {"callback_url", without_nonce(server->callback_url(), *server)},
                                                {"auth_url", without_nonce(auth_url, *server)}});

    sign_ins.add(server.get());
    // The server answers until verification and storing are done.
    auto result = finish_sign_in(ctx, *server, base, auth_url, settings);
    // Removal comes before shutdown and destruction, so that a cancel from another thread cannot
    // reach a server that is gone. The object itself lives to the end of the function, because
    // masking the error still reads its address.
    sign_ins.remove(server.get());
    server->shutdown();
    // A callback's error or a server's answer could quote the address.
    if (!result) return err(result.code(), without_nonce(result.error(), *server));
    return result;
}

}  // namespace

// The error logged here has already lost the nonce in sign_in. A cancelled sign-in is an error as
// well and is logged the same way.
Result<ojson> login_command(const Args& a, CommandContext& ctx) {
    const std::string base = a.string("serverUrl");
    auto result = sign_in(base, ctx);
    if (!result) logging::app_log(logging::Level::Warn, kTarget, "Sign-in failed: " + result.error(), {{"server_url", base}});
    return result;
}

// Answers null even when nothing was waiting; the cancelled login command sends its own answer.
Result<ojson> cancel_login_command(const Args&, CommandContext& ctx) {
    ctx.state->sign_ins->cancel_waiting();
    return ojson(nullptr);
}

// The stored configuration is cleared first. If that fails, the queue keeps its account and the
// error is returned, so disk and queue do not part ways.
Result<ojson> logout_command(const Args&, CommandContext& ctx) {
    if (auto s = clear_config_command(); !s) return std::move(s).take_error();
    ctx.state->upload_queue->set_config(KorvelConfig{});
    log_info("Upload queue configuration cleared");
    return ojson(nullptr);
}

}  // namespace korvel::commands
