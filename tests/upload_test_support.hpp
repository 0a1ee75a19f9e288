/*
 * Lets a test run an upload queue against an in-process HTTP server and then check what was sent.
 * A catch-all handler records each GET or POST under a mutex, then answers from the handler
 * registered for that path or with a default. The fixture writes a transcript into the provider's
 * folder, inserts the matching database row and starts a processor whose server URL is the
 * recorder's base(). A test then reads the outcome from seen() on the server side and row() on the
 * database side.
 */
#pragma once
// A recording server on 127.0.0.1 for the upload tests, and a store fixture
// with sessions ready to upload.

#include <nlohmann/json.hpp>

#include <httplib.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "database_test_support.hpp"
#include "upload_queue/queue.hpp"
#include "util/clock.hpp"

namespace korvel::test {

struct SeenRequest {
    std::string method, path, target, authorization, content_type, body;
    // Tells an absent Content-Type header from an empty one, since content_type is an empty string
    // in both cases.
    bool has_content_type = false;
};

// Answers from per-path handlers (default: 200 with {"needsUpload":true}
// for the hash check, 200 empty for the rest) and records every request.
class RecordingServer {
public:
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

    RecordingServer() {
        auto record = [this](const httplib::Request& req, httplib::Response& res) {
            // Filled by position in the declaration order of SeenRequest; reordering its string
            // fields would swap values without a compile error.
            SeenRequest s{req.method, req.path, req.target, req.get_header_value("Authorization"),
                          req.get_header_value("Content-Type"), req.body, req.has_header("Content-Type")};
            Handler h;
            {
                // Requests arrive on server threads while the test thread calls on() and seen().
                // The handler is copied out and run after the lock is released, so it may call
                // either of them without deadlocking on mu_.
                std::lock_guard lk(mu_);
                seen_.push_back(s);
                if (auto it = handlers_.find(req.path); it != handlers_.end()) h = it->second;
            }
            if (h) {
                h(req, res);
            } else if (req.path == "/api/agent-sessions/check-hash") {
                res.set_content(R"({"needsUpload":true})", "application/json");
            } else {
                res.status = 200;
            }
        };
        svr.Get(".*", record);
        svr.Post(".*", record);
        // Bound before the thread starts, so the port chosen by the system is known and base() is
        // usable once the constructor returns.
        port_ = svr.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { svr.listen_after_bind(); });
        // ASSERT_* cannot be used in a constructor, so a server that does not start is recorded as
        // a failure and construction goes on.
        if (!wait_until([this] { return svr.is_running(); })) ADD_FAILURE() << "the test server did not start";
    }
    ~RecordingServer() {
        // Stopping makes listen_after_bind() return; without it the join would wait forever, and
        // destroying an unjoined thread ends the program.
        svr.stop();
        thread_.join();
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    void on(const std::string& path, Handler h) {
        std::lock_guard lk(mu_);
        handlers_[path] = std::move(h);
    }
    std::vector<SeenRequest> seen() {
        std::lock_guard lk(mu_);
        return seen_;
    }
    // Filters the snapshot of the other overload, which takes mu_ itself, so mu_ must not be held
    // here. The match is on the path without its query string; `target` keeps the query.
    std::vector<SeenRequest> seen(const std::string& path) {
        std::vector<SeenRequest> out;
        for (auto& s : seen())
            if (s.path == path) out.push_back(s);
        return out;
    }

    httplib::Server svr;

private:
    std::mutex mu_;
    std::vector<SeenRequest> seen_;
    std::map<std::string, Handler> handlers_;
    int port_ = 0;
    std::thread thread_;
};

inline constexpr const char* kCheckHash = "/api/agent-sessions/check-hash";
inline constexpr const char* kUploadV2 = "/api/agent-sessions/upload-v2";
inline constexpr const char* kMetaUpload = "/api/agent-sessions/upload";
inline constexpr const char* kMetricsUpload = "/api/session-metrics/upload";

class UploadStoreTest : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        // A proxy set in the environment could divert requests meant for 127.0.0.1. The variables
        // are not restored afterwards.
        for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            ::unsetenv(v);
    }
    void sync_mode(const std::string& provider, const std::string& mode) {
        // Starts from a default ProviderConfig, so saving sets every field but syncMode to its
        // default.
        ProviderConfig c;
        c.syncMode = mode;
        ASSERT_TRUE(config::save_provider_config(provider, c).ok());
    }
    // Where the provider keeps session `sid`'s file: inside its tree, the
    // only place an upload reads from.
    fs::path session_path(const std::string& sid, const std::string& provider = "claude-code") {
        fs::path dir = provider == "claude-code" ? home.path() / ".claude/projects/proj"
                       : provider == "codex"     ? home.path() / ".codex/sessions"
                                                 : home.path() / ".korvel/cache" / provider;
        fs::create_directories(dir);
        return dir / (sid + ".jsonl");
    }
    // A finished session whose transcript file is `transcript`.
    void session(const std::string& sid, const std::string& transcript, const std::string& provider = "claude-code",
                 std::int64_t created = 1) {
        auto path = session_path(sid, provider);
        write_file(path, transcript);
        // `created` fills both created_at and uploaded_at. file_size is the transcript's byte
        // count, so the row agrees with the file just written.
        seed("INSERT INTO agent_sessions (id, provider, project_name, session_id, file_name, file_path, file_size, "
             "session_start_time, session_end_time, created_at, uploaded_at) VALUES (?, ?, 'proj', ?, ?, ?, ?, "
             "1000, 61000, ?, ?)",
             {"row-" + sid, provider, sid, sid + ".jsonl", path.string(), static_cast<std::int64_t>(transcript.size()),
             created, created});
    }
    KorvelConfig account(const std::string& base) {
        KorvelConfig c;
        c.apiKey = "key-1";
        c.serverUrl = base;
        c.tenantId = "t";
        return c;
    }
    ojson row(const std::string& sid) {
        return one("SELECT synced_to_server, sync_failed_reason FROM agent_sessions WHERE session_id = ?", {sid});
    }
    // The store's upload processor, started and signed in to `base`, its
    // waits on `clock`; null (and the test failed) when it does not start.
    std::unique_ptr<upload_queue::UploadQueue> start_processor(std::shared_ptr<const Clock> clock,
                                                               const std::string& base) {
        upload_queue::UploadOptions o;
        o.cycle_pause = std::chrono::milliseconds(2);
        auto q = std::make_unique<upload_queue::UploadQueue>(shared_store, nullptr, std::move(clock), o);
        // The handle and the account are set before processing starts, so the processor has both
        // from its first cycle.
        q->set_app_handle(emitter);
        q->set_config(account(base));
        if (!q->start_processing()) {
            ADD_FAILURE() << "the upload processor did not start";
            return nullptr;
        }
        return q;
    }
};

}  // namespace korvel::test
