/*
 * Carries out one upload attempt for one queue item, from choosing the sync mode to the last HTTP
 * answer. In transcript mode the text is read and hashed once, the server is asked whether it
 * needs that hash, and one POST carries the session with or without its compressed content. In
 * metrics mode the session's metadata goes first and its metrics follow in a second request.
 * Requests share one helper that checks the URL, sets the limits and takes the key out of
 * transport errors. Failures come back as texts whose wording the retry classifiers read, so
 * messages and markers must change together.
 */
#include "upload_queue/upload.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

#include "database/queries.hpp"
#include "logging.hpp"
#include "net/url_policy.hpp"
#include "project_metadata.hpp"
#include "providers/session_paths.hpp"
#include "upload_queue/encoding.hpp"
#include "upload_queue/wire.hpp"
#include "util/file_io.hpp"
#include "util/utf8.hpp"

namespace korvel::upload_queue::upload {
namespace {

void qlog(const char* level, const std::string& message) {
    (void)logging::log_provider_event("upload-queue", level, message);
}

// An error body goes into logs and the database: keep it short.
constexpr std::size_t kMaxErrorBodyBytes = 2000;

std::string lower(std::string s) {
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // bytes from 0x80 up become where char is signed.
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The body as text in the charset the response declares (UTF-8 without one),
// with the key taken out before it is cut short, so no part of it is left.
std::string body_text(const net::HttpResponse& r, const std::string& api_key) {
    const std::string raw = net::redact_credential(r.body, api_key);
    std::string charset;
    if (auto ct = r.header("Content-Type")) {
        std::string t = lower(*ct);
        if (auto at = t.find("charset="); at != std::string::npos) {
            // Skips the 8 characters of "charset=", ends at the first semicolon or space, and
            // drops quotes. From text/plain; charset="ISO-8859-1"; x=y this leaves iso-8859-1.
            // Without a separator find_first_of gives npos and the whole rest is taken.
            charset = t.substr(at + 8);
            charset = charset.substr(0, charset.find_first_of("; "));
            charset.erase(std::remove(charset.begin(), charset.end(), '"'), charset.end());
        }
    }
    std::string text;
    if (charset == "iso-8859-1" || charset == "latin1" || charset == "us-ascii") {
        for (unsigned char c : raw) {
            if (c < 0x80) {
                text.push_back(static_cast<char>(c));
            } else {
                // A Latin-1 byte is its own code point, so two UTF-8 bytes are enough. 0xE9
                // becomes 0xC3 (0xC0 | 3) and 0xA9 (0x80 | 0x29).
                text.push_back(static_cast<char>(0xC0 | (c >> 6)));
                text.push_back(static_cast<char>(0x80 | (c & 0x3F)));
            }
        }
    } else {
        text = to_valid_utf8(raw);
    }
    // Repeated on the decoded text because decoding can change the bytes, and it must come before
    // the cut: half a key left at the end would no longer match.
    text = net::redact_credential(std::move(text), api_key);
    if (text.size() > kMaxErrorBodyBytes) {
        // Steps back over UTF-8 continuation bytes so no character is split. If a three-byte
        // character starts at 1999, byte 2000 is a continuation, and the cut moves to 1999. The
        // index is valid because the text is longer than the limit.
        std::size_t cut = kMaxErrorBodyBytes;
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
        text = text.substr(0, cut) + "… (truncated)";
    }
    return text;
}

// "404 Not Found: <body>", as the failure texts carry it.
std::string status_and_body(const net::HttpResponse& r, const std::string& api_key) {
    return std::to_string(r.status) + " " + reason_phrase(r.status) + ": " + body_text(r, api_key);
}

bool is_success(int status) { return status >= 200 && status <= 299; }

// One request to the configured server. The key goes only where
// check_credential_url allows, and redirects are never followed: a Location
// elsewhere would take the Authorization header with it.
Result<net::HttpResponse> send(const UploadContext& ctx, const char* method, const std::string& url,
                               const std::string& api_key, const std::optional<std::string>& body,
                               const std::string& failure_prefix) {
    // Comes before the request is built, so a URL that is refused sends nothing and the key does
    // not leave the process.
    if (auto ok = net::check_credential_url(url); !ok) return err(ok.code(), failure_prefix + ok.error());
    net::HttpRequest req;
    req.method = method;
    req.url = url;
    req.headers.push_back({"Authorization", "Bearer " + api_key});
    if (body) {
        req.headers.push_back({"Content-Type", "application/json"});
        req.body = *body;
    }
    req.timeout = ctx.options.request_timeout;
    req.connect_timeout = ctx.options.connect_timeout;
    req.max_response_bytes = ctx.options.max_response_bytes;
    req.follow_redirects = false;
    // Lets the client give up a transfer under way when the queue stops, without waiting for the
    // timeout.
    req.cancelled = ctx.cancelled;
    auto r = ctx.http.send(req);
    // The code is kept as it came, since is_transient decides on Network and Timeout by code. An
    // answer with an error status is not a failure here; callers test the status themselves.
    if (!r) return err(r.code(), failure_prefix + net::redact_credential(r.error(), api_key));
    return r;
}

Result<database::FullSessionRecord> read_session_row(const UploadContext& ctx, const std::string& session_id) {
    auto row = database::get_full_session_by_id(ctx.store, session_id);
    if (!row) return err(row.code(), "Failed to get session data: " + row.error());
    // The query can succeed and still find no row, so the result holds an optional inside; an
    // absent row gets its own NotFound error.
    if (!*row) return err(ErrorCode::NotFound, "Session " + session_id + " not found in database");
    return std::move(**row);
}

// A failed read of the rating or the metrics must not let the session go
// without them and then count as synced: the attempt fails and is retried.
Result<std::optional<std::string>> read_rating(const UploadContext& ctx, const std::string& session_id) {
    auto rating = database::get_session_rating(ctx.store, session_id);
    if (!rating) return err(rating.code(), "Failed to get session rating: " + rating.error());
    return std::move(rating).value();
}

Result<std::optional<database::SessionMetrics>> read_metrics(const UploadContext& ctx, const std::string& session_id) {
    auto m = database::get_session_metrics(ctx.store, session_id);
    if (!m) return err(m.code(), "Failed to get session metrics: " + m.error());
    return std::move(m).value();
}

// Content carried by the item wins. Otherwise the path validated at admission is preferred, and
// the plain file_path serves items that have none, such as those that did not come through history
// admission.
Result<std::string> read_transcript(const UploadItem& item) {
    if (item.content) return *item.content;
    const std::filesystem::path path = item.resolved_path ? *item.resolved_path : std::filesystem::path(item.file_path);
    auto opened = providers::open_session_file(item.provider, path);
    if (!opened && opened.code() == ErrorCode::InvalidInput) {
        // Never sent, and not tried again: a path outside the provider's
        // trees stays outside them.
        const std::string session = item.session_id ? *item.session_id : item.file_name;
        qlog("WARN", "⚠ Refused to upload session " + session + ": " + opened.error());
        // The words "validation failed" are one of the markers of retry::is_permanent; rewording
        // this text would change how the failure is classed.
        return err(ErrorCode::InvalidInput, "Session file validation failed: " + opened.error());
    }
    if (!opened) return err(opened.code(), "Failed to open file for hashing: " + opened.error());
    auto* f = &opened->file;
    // Tested before the read so an oversized file is not loaded into memory. Size and bytes come
    // from the same open file, so replacing the path in between does not mix two files.
    if (f->size > kMaxTranscriptBytes)
        return err(ErrorCode::Limit, "Failed to read file for hashing: File too large: " + std::to_string(f->size) +
                                         " bytes (limit " + std::to_string(kMaxTranscriptBytes) + ")");
    auto bytes = file_io::read_at(f->fd.get(), 0, static_cast<std::size_t>(f->size));
    if (!bytes) return err(bytes.code(), "Failed to read file for hashing: " + bytes.error());
    return std::move(bytes).value();
}

// Plain joining: each path passed in brings its leading slash, and the base is used exactly as
// configured.
std::string joined_url(const std::string& base, const std::string& path) { return base + path; }

}  // namespace

const char* reason_phrase(int status) {
    auto phrase = net::reason_phrase(status);
    // Hands on a bare pointer, so the phrase must be null-terminated and outlive this call.
    return phrase.empty() ? "<unknown status code>" : phrase.data();
}

namespace retry {
// Looks for the markers anywhere in the text, and case counts: "Hash check failed with status 404
// Not Found: ..." matches, while "Session x not found in database" does not.
bool is_permanent(std::string_view e) {
    static constexpr std::string_view markers[] = {"status 400", "Bad Request",       "status 401",
                                                   "Unauthorized", "status 403",      "Forbidden",
                                                   "status 404", "Not Found",         "validation failed",
                                                   "invalid input"};
    return std::any_of(std::begin(markers), std::end(markers),
                       [&](std::string_view m) { return e.find(m) != std::string_view::npos; });
}

bool is_transient(ErrorCode code, std::string_view e) {
    // Failures without an HTTP answer are settled by their code; the text is searched just for
    // those where a server did answer.
    if (code == ErrorCode::Network || code == ErrorCode::Timeout) return true;
    // "... failed with status 503 Service Unavailable: ..."
    static constexpr std::string_view marker = "with status ";
    for (auto at = e.find(marker); at != std::string_view::npos; at = e.find(marker, at + 1)) {
        // Takes three digits and the space after them. "503 " and "429 " count as passing, "404 "
        // does not, and "5031" is rejected by the space test. A text that ends too early is
        // skipped, and the search goes on to the next marker.
        auto digits = e.substr(at + marker.size(), 4);
        if (digits.size() < 4 || digits[3] != ' ') continue;
        if (digits.substr(0, 3) == "429") return true;
        if (digits[0] == '5' && std::isdigit(static_cast<unsigned char>(digits[1])) &&
            std::isdigit(static_cast<unsigned char>(digits[2])))
            return true;
    }
    return false;
}
}  // namespace retry

// True means the server wants the content. An answer in an unexpected shape is an error, not a
// guess: a wrong false would leave the content unsent, and a wrong true would send it needlessly.
Result<bool> check_file_hash(const UploadContext& ctx, const std::string& server_url, const std::string& api_key,
                             const std::string& session_id, const std::string& hash) {
    // Both values are percent-encoded so that characters such as & or # in an id cannot end the
    // parameter early.
    const std::string url = joined_url(server_url, "/api/agent-sessions/check-hash") +
                            "?sessionId=" + percent_encode(session_id) + "&fileHash=" + percent_encode(hash);
    auto r = send(ctx, "GET", url, api_key, std::nullopt, "Failed to check hash: ");
    if (!r) return std::move(r).take_error();
    // The status travels inside the text, right after "with status ", which is where
    // retry::is_transient looks for it.
    if (!is_success(r->status)) return err("Hash check failed with status " + status_and_body(*r, api_key));
    auto parsed = parse_json_strict(r->body);
    if (!parsed)
        return err("Failed to parse hash check response: " + net::redact_credential(parsed.error(), api_key));
    const ojson& v = *parsed;
    if (v.is_object()) {
        auto it = v.find("needsUpload");
        if (it == v.end()) return err("Failed to parse hash check response: missing field `needsUpload`");
        if (!it->is_boolean())
            return err("Failed to parse hash check response: `needsUpload` is " + json_type_name(*it) +
                       ", expected a boolean");
        return it->get<bool>();
    }
    // A one-element array is accepted as well, so [true] reads the same as an object whose
    // needsUpload is true.
    if (v.is_array() && v.size() == 1 && v[0].is_boolean()) return v[0].get<bool>();
    return err("Failed to parse hash check response: expected an object with `needsUpload`, got " + json_type_name(v));
}

// Asks about the hash first, then gathers the session's data, then sends it all in one POST. The
// hash must be that of the transcript passed in, since both go into the same body.
Status upload_v2(const UploadContext& ctx, const KorvelConfig& config, const UploadItem& item,
                 const std::string& session_id, const std::string& hash, std::string_view transcript) {
    if (!config.apiKey) return err("No API key configured");
    if (!config.serverUrl) return err("No server URL configured");
    const std::string& key = *config.apiKey;
    const std::string& server = *config.serverUrl;

    bool needs_upload = false;
    KORVEL_TRY_ASSIGN(needs_upload, check_file_hash(ctx, server, key, session_id, hash));
    std::optional<std::string> content;
    // The hash check may have taken a while, so a stop is noticed here before compressing and
    // sending. The callback may be unset, hence the first test.
    if (ctx.cancelled && ctx.cancelled()) return err(ErrorCode::Unavailable, "Upload stopped");
    if (needs_upload) {
        auto gz = compression::compress_file_content(transcript);
        if (!gz) return std::move(gz).take_error();
        // JSON strings cannot carry raw gzip bytes, so they are sent as base64 text.
        content = base64_encode(*gz);
    } else {
        qlog("INFO", "⚡ File hash matches, skipping content upload for " + session_id);
        // Set before the reads and the POST below, so that if one of them fails the caller still
        // learns that the content itself is on the server. The pointer may be null.
        if (ctx.content_on_server) *ctx.content_on_server = true;
    }

    database::FullSessionRecord row;
    // Read after the hash check, close to sending, so the body carries the session's current
    // state. A failure in these three reads returns before the POST.
    KORVEL_TRY_ASSIGN(row, read_session_row(ctx, session_id));
    std::optional<database::SessionMetrics> metrics;
    KORVEL_TRY_ASSIGN(metrics, read_metrics(ctx, session_id));
    std::optional<std::string> rating;
    KORVEL_TRY_ASSIGN(rating, read_rating(ctx, session_id));

    // The item's own project name stands, without metadata, unless the working directory yields
    // something better; failing to extract it does not stop the upload.
    wire::Project project{item.project_name, std::nullopt};
    if (item.cwd)
        if (auto meta = project_metadata::extract_project_metadata(*item.cwd)) {
            // The name is copied before meta is moved from on the next line; the other order would
            // read a moved-from value.
            project.name = meta->name;
            project.metadata = std::move(meta).value();
        }

    // The size of the bytes hashed and sent, not the one admitted at queue
    // time: the file may have changed since.
    json body = wire::upload_v2_body(row, project, hash, transcript.size(), rating, metrics);
    // When the server already has the content, both keys are left out and the POST updates the
    // rest of the session.
    if (content) {
        body["content"] = std::move(*content);
        body["contentEncoding"] = "gzip";
    }
    auto r = send(ctx, "POST", joined_url(server, "/api/agent-sessions/upload-v2"), key, wire::dump(body),
                  "HTTP request failed: ");
    if (!r) return std::move(r).take_error();
    if (!is_success(r->status)) return err("Upload v2 failed with status " + status_and_body(*r, key));
    qlog("INFO", "✓ Uploaded session via v2 for " + session_id);
    return {};
}

Status upload_session_metrics(const UploadContext& ctx, const database::SessionMetrics& metrics,
                              const std::string& server_url, const std::string& api_key) {
    auto r = send(ctx, "POST", joined_url(server_url, "/api/session-metrics/upload"), api_key,
                  wire::dump(wire::metrics_only_body(metrics)), "Failed to upload metrics: ");
    if (!r) return std::move(r).take_error();
    if (!is_success(r->status)) return err("Session metrics upload failed with status " + status_and_body(*r, api_key));
    qlog("INFO", "✓ Uploaded metrics for session " + metrics.session_id);
    return {};
}

// Sends two requests in order, metadata then metrics, without reading the transcript. If the
// second fails the whole attempt fails, and another attempt sends the metadata again too.
Status upload_metrics_only(const UploadContext& ctx, const KorvelConfig& config, const UploadItem& item) {
    if (!config.apiKey) return err("No API key configured");
    if (!config.serverUrl) return err("No server URL configured");
    if (!item.session_id) return err("Session ID required for metrics-only sync");
    const std::string& sid = *item.session_id;
    database::FullSessionRecord row;
    KORVEL_TRY_ASSIGN(row, read_session_row(ctx, sid));

    wire::Project project{item.project_name, std::nullopt};
    if (item.cwd) {
        qlog("INFO", "📁 Extracting project metadata from CWD: " + *item.cwd);
        auto meta = project_metadata::extract_project_metadata(*item.cwd);
        if (meta) {
            qlog("INFO", "✓ Extracted project: " + meta->name + " (type: " + meta->project_type +
                             ", git: " + meta->github_repo.value_or("none") + ") - will embed in payload");
            project.name = meta->name;
            project.metadata = std::move(meta).value();
        } else {
            qlog("WARN", "⚠ Could not extract project metadata: " + meta.error() + " - using folder name");
        }
    }
    std::optional<std::string> rating;
    KORVEL_TRY_ASSIGN(rating, read_rating(ctx, sid));
    // Read before anything is sent, so a failing read sends nothing.
    std::optional<database::SessionMetrics> metrics;
    KORVEL_TRY_ASSIGN(metrics, read_metrics(ctx, sid));

    auto r = send(ctx, "POST", joined_url(*config.serverUrl, "/api/agent-sessions/upload"), *config.apiKey,
                  wire::dump(wire::session_metadata_body(row, project, rating)),
                  "Failed to upload session metadata: ");
    if (!r) return std::move(r).take_error();
    if (!is_success(r->status))
        return err("Session metadata upload failed (metrics-only mode) with status " +
                   status_and_body(*r, *config.apiKey));
    qlog("INFO", "✓ Uploaded session metadata for " + sid);
    // The metadata has been accepted by now, so a session without metrics is a success with a
    // warning, not a failure that would be retried.
    if (!metrics) {
        qlog("WARN", "⚠ No metrics found for session " + sid);
        return {};
    }
    return upload_session_metrics(ctx, *metrics, *config.serverUrl, *config.apiKey);
}

// Picks the path by the provider's sync mode and returns the hash of the content handled, which
// the caller can remember.
Result<Uploaded> process_upload_item(const UploadContext& ctx, const UploadItem& item,
                                     const std::optional<KorvelConfig>& config) {
    if (!config) return err("No configuration available");
    // Although the parameter is also named config, a name before :: is looked up among namespaces
    // and types, so this reaches the config namespace. Loading it per item lets a changed sync
    // mode apply to items already queued.
    auto provider = config::load_provider_config(item.provider);
    if (!provider) return err(provider.code(), "Failed to load provider config: " + provider.error());
    const std::string& mode = provider->syncMode;
    if (mode == "Transcript and Metrics") {
        if (!item.session_id) return err("Session ID required for upload");
        // Read once: the hash sent is the hash of the very bytes sent.
        std::string bytes;
        KORVEL_TRY_ASSIGN(bytes, read_transcript(item));
        std::string hash = hashing::calculate_content_hash_sha256(bytes);
        // A differing hash is just logged: the fresh hash and the bytes read now are what get
        // sent, whatever the item held when it was queued.
        if (item.file_hash && *item.file_hash != hash)
            qlog("INFO", "↻ " + item.file_name + " changed since it was queued; uploading its current content");
        KORVEL_TRY(upload_v2(ctx, *config, item, *item.session_id, hash, bytes));
        return Uploaded{std::move(hash)};
    }
    if (mode == "Metrics Only") {
        KORVEL_TRY(upload_metrics_only(ctx, *config, item));
        // Left without a hash because no transcript content was sent, so there is none to record
        // as uploaded.
        return Uploaded{};
    }
    // Any other mode sends nothing and is reported as an error, so the item is not taken for an
    // uploaded one.
    return err("Sync mode is '" + mode + "', skipping upload (expected 'Metrics Only' or 'Transcript and Metrics')");
}

}  // namespace korvel::upload_queue::upload
