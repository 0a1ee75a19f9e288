#pragma once
// One upload attempt: the request sequence the provider's sync mode asks
// for ("Transcript and Metrics": hash check, then the session with its
// metrics and, when the server wants it, the transcript; "Metrics Only":
// session metadata, then its metrics), sent to the configured server.

#include <optional>
#include <string>
#include <string_view>

#include "database/queries.hpp"
#include "database/store.hpp"
#include "error.hpp"
#include "net/http_client.hpp"
#include "settings.hpp"
#include "upload_queue/queue.hpp"

namespace korvel::upload_queue::upload {

struct UploadContext {
    database::Store& store;
    net::HttpClient& http;
    const UploadOptions& options;
    // Polled during each request and between the steps; true ends the
    // attempt (ErrorCode::Unavailable) with nothing more sent.
    std::function<bool()> cancelled = {};
    // Set when the server answered that it holds this content already, so
    // what is sent is an update without it.
    bool* content_on_server = nullptr;
};

// What a successful attempt sent.
struct Uploaded {
    // SHA-256 of the transcript sent or confirmed ("Transcript and Metrics").
    std::optional<std::string> hash;
};

// Largest transcript read for an upload, as for history admission.
inline constexpr std::uint64_t kMaxTranscriptBytes = 104'857'600;

Result<Uploaded> process_upload_item(const UploadContext& ctx, const UploadItem& item,
                                     const std::optional<KorvelConfig>& config);

// The server's "needsUpload" for this session's transcript hash.
Result<bool> check_file_hash(const UploadContext& ctx, const std::string& server_url, const std::string& api_key,
                             const std::string& session_id, const std::string& hash);
// `transcript`: the bytes `hash` was computed from; sent only when asked for.
Status upload_v2(const UploadContext& ctx, const KorvelConfig& config, const UploadItem& item,
                 const std::string& session_id, const std::string& hash, std::string_view transcript);
Status upload_metrics_only(const UploadContext& ctx, const KorvelConfig& config, const UploadItem& item);
Status upload_session_metrics(const UploadContext& ctx, const database::SessionMetrics& metrics,
                              const std::string& server_url, const std::string& api_key);

// The standard reason phrase, or "<unknown status code>".
const char* reason_phrase(int status);

namespace retry {
// Errors the server will answer the same way every time.
bool is_permanent(std::string_view error);
// A busy or failing server or connection (429, 5xx, a reset, a time-out):
// worth trying again after a longer wait.
bool is_transient(ErrorCode code, std::string_view error);
}  // namespace retry

}  // namespace korvel::upload_queue::upload
