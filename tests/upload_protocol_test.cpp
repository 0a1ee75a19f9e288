// The request sequences of both sync modes, sent through the real libcurl
// client to a recording server on 127.0.0.1.

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "net/curl_http_client.hpp"
#include "net/url_policy.hpp"
#include "upload_queue/encoding.hpp"
#include "upload_queue/queue_manager.hpp"
#include "upload_queue/upload.hpp"
#include "gzip_test_util.hpp"
#include "upload_test_support.hpp"

using namespace korvel;
using namespace korvel::test;
using namespace korvel::upload_queue;

namespace {

// Fixture for single upload attempts. A test seeds rows and transcript files through the base
// class, turns a row into an UploadItem with item(), passes it to attempt(), and then compares
// what the server recorded with the expected requests. googletest builds a new fixture for each
// test, so recorded requests and replaced handlers do not carry over from one test to the next,
// but within a test they add up.
class UploadProtocol : public UploadStoreTest {
protected:
    // Runs one attempt directly, with no queue or retry around it, so the caller gets the plain
    // error text. Without a cfg it falls back to an account that points at the recording server,
    // which means a nullopt passed here never reaches process_upload_item; a test of the missing
    // configuration has to call that function itself.
    Result<upload::Uploaded> attempt(const UploadItem& item, std::optional<KorvelConfig> cfg = std::nullopt) {
        upload::UploadContext ctx{store, http, options};
        return upload::process_upload_item(ctx, item, cfg ? cfg : account(server.base()));
    }
    // Takes the item from the unsynced rows of the store instead of building it by hand, so the
    // conversion from row to item is exercised too. The session must therefore still be unsynced
    // when this is called.
    UploadItem item(const std::string& sid) {
        auto rows = database::get_unsynced_sessions(store);
        EXPECT_TRUE(rows.ok());
        for (const auto& r : *rows)
            if (r.session_id == sid) return item_from_unsynced(r, std::chrono::system_clock::now());
        // A googletest ASSERT returns without a value and cannot be used in a function that
        // returns an item. The failure is recorded here and an empty item goes back.
        ADD_FAILURE() << "no unsynced row " << sid;
        return {};
    }
    // Members are destroyed in reverse order, so the client goes away before the server it talks
    // to.
    RecordingServer server;
    net::CurlHttpClient http;
    UploadOptions options;
};

// One complete JSON line of 51 bytes, newline included. The size checks below count these bytes,
// so a change to the text changes the sizes sent.
const std::string kTranscript = "{\"timestamp\":\"2024-01-01T00:00:00Z\",\"type\":\"user\"}\n";

}  // namespace

TEST_F(UploadProtocol, TranscriptModeAsksThenSendsFieldsMetricsAndCompressedContent) {
    sync_mode("claude-code", "Transcript and Metrics");
    // The id holds '&' and '#', which would end the parameter or start a fragment if they went
    // into the query unescaped. The GET target below must carry them as %26 and %23.
    session("s&1#", kTranscript);
    // The metadata is stored with z before a, with spaces and with 1.0, so that sorting,
    // compacting and keeping the number form all show in the body. The NULL status has to come out
    // as "pending".
    sql("UPDATE agent_sessions SET duration_ms = 60000, ai_model_metadata = '{\"z\": 1, \"a\": [1.0]}', "
        "ai_model_quality_score = 7, git_branch = 'main', processed_at = 1234, core_metrics_status = NULL");
    // The values are picked to need converting: an integer for a ratio, 2 for a flag, a comma list
    // with gaps, and JSON text whose keys are out of order.
    sql("INSERT INTO session_metrics (id, session_id, provider, timestamp, created_at, read_write_ratio, "
        "used_plan_mode, error_types, compact_event_steps, custom_metrics, total_input_tokens) VALUES "
        "('m1', 's&1#', 'claude-code', 1, 1, 5, 2, 'a, b,,c,', '[3, 7]', '{\"b\":1,\"a\":2}', 99)");
    ASSERT_TRUE(database::quick_rate_session(store, "s&1#", "good"));

    auto it = item("s&1#");
    it.file_size = 4242;  // as admitted; the size sent is that of the bytes sent
    auto r = attempt(it);
    ASSERT_TRUE(r) << r.error();
    // The hash covers the plain transcript, not the gzip form that travels. The same value has to
    // appear in the result, in the query of the check and in fileHash.
    EXPECT_EQ(r->hash, hashing::calculate_content_hash_sha256(kTranscript));

    auto seen = server.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, std::string(kCheckHash) + "?sessionId=s%261%23&fileHash=" + *r->hash);
    EXPECT_EQ(seen[0].authorization, "Bearer key-1");
    EXPECT_FALSE(seen[0].has_content_type);
    EXPECT_TRUE(seen[0].body.empty());
    EXPECT_EQ(seen[1].method, "POST");
    EXPECT_EQ(seen[1].target, kUploadV2);
    EXPECT_EQ(seen[1].content_type, "application/json");
    EXPECT_EQ(seen[1].authorization, "Bearer key-1");

    const std::string& body = seen[1].body;
    // This scans the whole body, values included, so a seeded value that kept a blank would fail
    // it as well. The blank in 'a, b,,c,' is gone because the parts are trimmed.
    EXPECT_EQ(body.find_first_of(" \n"), std::string::npos) << "compact";
    auto parsed = parse_json_strict(body);
    ASSERT_TRUE(parsed) << parsed.error();
    std::vector<std::string> keys;
    for (auto& [k, v] : parsed->items()) keys.push_back(k);
    // ojson keeps the order of the text. A plain nlohmann::json sorts its keys on its own and
    // would let this check pass for a body in any order.
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << "keys in byte order";
    EXPECT_EQ(keys.size(), 28u) << "25 fields, content, contentEncoding, metrics";
    const ojson& b = *parsed;
    EXPECT_EQ(b["sessionId"], "s&1#");
    EXPECT_EQ(b["fileSize"], kTranscript.size());
    EXPECT_EQ(b["fileHash"], *r->hash);
    EXPECT_EQ(b["projectName"], "proj");
    // Left out altogether, unlike queuedAt, which is sent as null. The metrics-only test sets a
    // cwd and does get this field.
    EXPECT_FALSE(b.contains("projectMetadata"));
    EXPECT_EQ(b["coreMetricsStatus"], "pending");
    EXPECT_EQ(b["assessmentRating"], "good");
    EXPECT_EQ(b["assessmentStatus"], "rating_only");
    EXPECT_EQ(b["contentEncoding"], "gzip");
    EXPECT_EQ(gunzip_base64(b["content"].get<std::string>()), kTranscript);
    // Number and time forms as written, not as re-read.
    EXPECT_NE(body.find(R"("sessionStartTime":"1970-01-01T00:00:01+00:00")"), std::string::npos);
    // 1234 milliseconds become one second and .234. The start time above falls on a whole second
    // and is written with no fraction at all.
    EXPECT_NE(body.find(R"("processedAt":"1970-01-01T00:00:01.234+00:00")"), std::string::npos);
    // Searched in the raw text because nlohmann compares 1 and 1.0 as equal, so a check on the
    // parsed value could not tell whether the decimal form survived.
    EXPECT_NE(body.find(R"("aiModelMetadata":{"a":[1.0],"z":1})"), std::string::npos);
    EXPECT_NE(body.find(R"("queuedAt":null)"), std::string::npos);
    EXPECT_NE(body.find(R"("gitBranch":"main")"), std::string::npos);
    const ojson& m = b["metrics"];
    EXPECT_EQ(m.size(), 54u);
    EXPECT_NE(body.find(R"("readWriteRatio":5.0)"), std::string::npos);
    // The column holds 2: a flag is true for a value other than 1 as well.
    EXPECT_EQ(m["usedPlanMode"], true);
    // 'a, b,,c,' splits at its four commas into five parts. Each is trimmed and empty ones stay,
    // so the gap in the middle and the end after the last comma both give "".
    EXPECT_EQ(m["errorTypes"], ojson::parse(R"(["a","b","","c",""])"));
    EXPECT_EQ(m["compactEventSteps"], ojson::parse("[3,7]"));
    EXPECT_NE(body.find(R"("customMetrics":{"a":2,"b":1})"), std::string::npos);
    EXPECT_EQ(m["totalInputTokens"], 99);
}

TEST_F(UploadProtocol, TranscriptNotSentWhenTheServerHasIt) {
    sync_mode("claude-code", "Transcript and Metrics");
    session("s1", kTranscript);
    // Replaces the server's own answer, which in the test above led to the content being sent. The
    // extra key "other" shows that unknown fields in the reply are tolerated.
    server.on(kCheckHash, [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"other":1,"needsUpload":false})", "application/json");
    });
    ASSERT_TRUE(attempt(item("s1")));
    // A matching hash saves the content, not the request: the session's fields are still posted
    // once.
    auto posts = server.seen(kUploadV2);
    ASSERT_EQ(posts.size(), 1u);
    auto b = ojson::parse(posts[0].body);
    EXPECT_FALSE(b.contains("content"));
    EXPECT_FALSE(b.contains("contentEncoding"));
    EXPECT_FALSE(b.contains("metrics")) << "no metrics row";
    EXPECT_TRUE(logged("upload-queue", "INFO ⚡ File hash matches, skipping content upload for s1"));
}

TEST_F(UploadProtocol, FailureTextsOfBothRequests) {
    sync_mode("claude-code", "Transcript and Metrics");
    session("s1", kTranscript);
    // expected is the beginning of the error text, since what follows may be the JSON parser's own
    // wording. An empty one means that the attempt must succeed.
    struct Case {
        std::string check_body;
        int check_status, upload_status;
        std::string expected;
    };
    // A repeated needsUpload is refused instead of letting the last one win, while the array
    // [true] is read by position and accepted. That case also shows that a 204 with no body counts
    // as success. Status 599 has no standard reason phrase, hence the placeholder text. Where the
    // check itself fails, upload_status plays no part.
    const std::vector<Case> cases = {
        {"{}", 200, 200, "Failed to parse hash check response: missing field `needsUpload`"},
        {R"({"needsUpload":"yes"})", 200, 200, "Failed to parse hash check response: `needsUpload` is a"},
        {R"({"needsUpload":true,"needsUpload":false})", 200, 200, "Failed to parse hash check response: "},
        {"[true]", 200, 204, ""},
        {"nope", 404, 200, "Hash check failed with status 404 Not Found: nope"},
        {"{\"needsUpload\":false}", 200, 429, "Upload v2 failed with status 429 Too Many Requests: busy"},
        {"{\"needsUpload\":false}", 200, 599, "Upload v2 failed with status 599 <unknown status code>: busy"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        // The case is captured by copy because the handler stays registered in the server, which
        // outlives the local list of cases.
        server.on(kCheckHash, [c](const httplib::Request&, httplib::Response& res) {
            res.status = c.check_status;
            res.set_content(c.check_body, "application/json");
        });
        server.on(kUploadV2, [c](const httplib::Request&, httplib::Response& res) {
            res.status = c.upload_status;
            // HTTP allows no body with a 204.
            if (c.upload_status != 204) res.set_content("busy", "text/plain");
        });
        // The item is read again in each round. That works after the successful case too, because
        // an attempt does not mark the row as synced; this is left to the caller.
        auto r = attempt(item("s1"));
        if (c.expected.empty()) {
            EXPECT_TRUE(r) << r.error();
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().substr(0, c.expected.size()), c.expected);
        }
    }
}

// The view reads bad bytes as U+FFFD; the upload sends the file's own bytes.
TEST_F(UploadProtocol, ATranscriptWithInvalidUtf8GoesAsItsOwnBytes) {
    sync_mode("claude-code", "Transcript and Metrics");
    // The second line holds a lone continuation byte, an overlong '/' and an encoded surrogate.
    // The last one breaks off inside a three-byte character and has no newline. A pass through a
    // decoder that replaces bad bytes would change both size and hash.
    const std::string bytes = kTranscript + "{\"timestamp\":\"2024-01-01T00:00:01Z\",\"t\":\"a\x80\xc0\xaf\xed\xa0\x80\"}\n" +
                              "{\"t\":\"\xe2\x9c";
    session("s1", bytes);
    auto r = attempt(item("s1"));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->hash, hashing::calculate_content_hash_sha256(bytes));
    auto b = ojson::parse(server.seen(kUploadV2).back().body);
    EXPECT_EQ(b["fileSize"], bytes.size());
    EXPECT_EQ(gunzip_base64(b["content"].get<std::string>()), bytes);
}

TEST_F(UploadProtocol, AFileChangedSinceItWasQueuedGoesWithItsOwnSizeAndHash) {
    sync_mode("claude-code", "Transcript and Metrics");
    session("s1", kTranscript);
    auto it = item("s1");
    // The item now carries the hash and size of the old text, so a stale value taken from it would
    // show up in the requests.
    it.file_hash = hashing::calculate_content_hash_sha256(kTranscript);
    ASSERT_EQ(it.file_size, kTranscript.size());
    const std::string longer = kTranscript + kTranscript + "{\"timestamp\":\"2024-01-02T00:00:00Z\"}\n";
    // The item says 51 bytes while the file has grown to 139 or shrunk to 3. The short text has no
    // timestamp and still goes through: an attempt does not repeat the timestamp check made at
    // admission.
    for (const std::string& now : {longer, std::string("{}\n")}) {
        SCOPED_TRACE(now);
        write_file(session_path("s1"), now);
        for (bool needs_upload : {true, false}) {
            server.on(kCheckHash, [needs_upload](const httplib::Request&, httplib::Response& res) {
                res.set_content(needs_upload ? R"({"needsUpload":true})" : R"({"needsUpload":false})",
                                "application/json");
            });
            // The same item serves all four rounds and is passed as const, so its old size and
            // hash are never refreshed. Correct values can come only from reading the file.
            auto r = attempt(it);
            ASSERT_TRUE(r) << r.error();
            const std::string hash = hashing::calculate_content_hash_sha256(now);
            EXPECT_EQ(r->hash, hash);
            auto b = ojson::parse(server.seen(kUploadV2).back().body);
            EXPECT_EQ(b["fileSize"], now.size());
            EXPECT_EQ(b["fileHash"], hash);
            // The check has to ask about the new bytes as well. With the old hash the server could
            // answer that it has the content when it holds a different text.
            EXPECT_NE(server.seen(kCheckHash).back().target.find("fileHash=" + hash), std::string::npos);
            if (needs_upload) {
                EXPECT_EQ(gunzip_base64(b["content"].get<std::string>()), now);
            } else {
                EXPECT_FALSE(b.contains("content"));
            }
        }
    }
}

TEST_F(UploadProtocol, ServerTextsNeverCarryTheKey) {
    sync_mode("claude-code", "Transcript and Metrics");
    sync_mode("codex", "Metrics Only");
    session("s1", kTranscript);
    session("x1", kTranscript, "codex");
    sql("UPDATE agent_sessions SET core_metrics_status = 'completed'");
    // Without a metrics row the metadata goes alone, and the case that fails the metrics request
    // would never reach it.
    sql("INSERT INTO session_metrics (id, session_id, provider, timestamp, created_at) VALUES "
        "('m1', 'x1', 'codex', 1, 1)");
    const std::string key = "sk-echo-5b2d9e71c4aa";
    auto cfg = account(server.base());
    cfg.apiKey = key;
    // The server echoes what it was sent, in several ways.
    using Reply = std::function<void(const httplib::Request&, httplib::Response&)>;
    // Builds a handler that puts the received Authorization header between two pieces of text. It
    // captures by value because it runs long after echo has returned.
    auto echo = [](int status, std::string before = "server saw ", const char* type = "text/plain") -> Reply {
        return [=](const httplib::Request& req, httplib::Response& res) {
            res.status = status;
            res.set_content(before + req.get_header_value("Authorization") + " and so on", type);
        };
    };
    auto ok_check = [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"needsUpload":true})", "application/json");
    };
    struct Case {
        std::string sid, path;
        Reply reply;
        std::string starts;
    };
    const std::string saw = "server saw Bearer [redacted]";
    // The cases cover error bodies of each request, a different charset, and a 200 reply that is
    // broken JSON, where a parser message might quote its input. In the long one, 1988 fill
    // characters and the 7 of "Bearer " put the key at offset 1995, so a cut soon after that point
    // would leave part of it unless it is replaced before the cut.
    const std::vector<Case> cases = {
        {"s1", kCheckHash, echo(500), "Hash check failed with status 500 Internal Server Error: " + saw},
        {"s1", kCheckHash, echo(404, "", "text/plain; charset=iso-8859-1"),
         "Hash check failed with status 404 Not Found: Bearer [redacted]"},
        // Where the body is cut short, no beginning of the key is left.
        {"s1", kCheckHash, echo(500, std::string(1995 - 7, 'x')), "Hash check failed with status 500"},
        {"s1", kCheckHash, echo(200, "{\"needsUpload\":"), "Failed to parse hash check response: "},
        {"s1", kUploadV2, echo(401), "Upload v2 failed with status 401 Unauthorized: " + saw},
        {"x1", kMetaUpload, echo(503),
         "Session metadata upload failed (metrics-only mode) with status 503 Service Unavailable: " + saw},
        {"x1", kMetricsUpload, echo(500), "Session metrics upload failed with status 500 Internal Server Error: " + saw},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " " + c.starts);
        // All four handlers go back to success first, then the one under test is replaced. In the
        // other order the defaults would overwrite the failing reply, and without the reset the
        // previous case's failure would stay in place.
        server.on(kCheckHash, ok_check);
        server.on(kUploadV2, [](const httplib::Request&, httplib::Response&) {});
        server.on(kMetaUpload, [](const httplib::Request&, httplib::Response&) {});
        server.on(kMetricsUpload, [](const httplib::Request&, httplib::Response&) {});
        server.on(c.path, c.reply);
        auto r = attempt(item(c.sid), cfg);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().rfind(c.starts, 0), 0u) << r.error();
        // Looks for the first five characters instead of the whole key, so that a shortened piece
        // is caught too.
        EXPECT_EQ(r.error().find(key.substr(0, 5)), std::string::npos) << r.error();
        EXPECT_EQ(server.seen(c.path).back().authorization, "Bearer " + key) << "the server did get the key";
    }
}

TEST_F(UploadProtocol, MetricsOnlySendsMetadataThenMetrics) {
    sync_mode("codex", "Metrics Only");
    session("x1", kTranscript, "codex");
    // With a cwd set, the body gains projectMetadata, and projectName becomes the last component
    // of that directory instead of the stored project name.
    seed("UPDATE agent_sessions SET core_metrics_status = 'completed', cwd = ?", {home.path().string()});
    sql("INSERT INTO session_metrics (id, session_id, provider, timestamp, created_at, read_write_ratio, "
        "total_input_tokens, error_types) VALUES ('m1', 'x1', 'codex', 1, 1, 0.5, 99, '')");
    auto it = item("x1");
    it.file_size = 1;
    auto r = attempt(it);
    ASSERT_TRUE(r) << r.error();
    auto seen = server.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].target, kMetaUpload);
    EXPECT_EQ(seen[1].target, kMetricsUpload);
    const std::string dir = home.path().filename().string();
    // The whole text is compared, which fixes key order, spacing and which fields are sent as
    // null. File hash and git branch are not part of this body. The size is the 51 bytes of the
    // file, not the 1 set on the item. The home path goes in as it is, so it must not contain
    // characters that JSON escapes.
    EXPECT_EQ(seen[0].body,
              "{\"aiModelMetadata\":null,\"aiModelPhaseAnalysis\":null,\"aiModelQualityScore\":null,"
              "\"aiModelSummary\":null,\"assessmentCompletedAt\":null,\"assessmentRating\":null,"
              "\"assessmentStatus\":\"not_started\",\"coreMetricsProcessedAt\":null,\"coreMetricsStatus\":"
              "\"completed\",\"durationMs\":null,\"fileName\":\"x1.jsonl\",\"fileSize\":" +
                  std::to_string(kTranscript.size()) +
                  ",\"processedAt\":null,\"processingStatus\":\"pending\",\"projectMetadata\":{\"cwd\":\"" +
                  home.path().string() +
                  "\",\"detectedProjectType\":\"generic\",\"gitRemoteUrl\":null},\"projectName\":\"" + dir +
                  "\",\"provider\":\"codex\",\"queuedAt\":null,\"sessionEndTime\":\"1970-01-01T00:01:01+00:00\","
                  "\"sessionId\":\"x1\",\"sessionStartTime\":\"1970-01-01T00:00:01+00:00\"}");
    auto metrics = ojson::parse(seen[1].body);
    ASSERT_EQ(metrics["metrics"].size(), 1u);
    // Twelve fewer than the 54 fields of the transcript mode; totalInputTokens is among those left
    // out, although the row has a value for it.
    EXPECT_EQ(metrics["metrics"][0].size(), 42u);
    EXPECT_FALSE(metrics["metrics"][0].contains("totalInputTokens"));
    // An empty text splits into one empty part, not into an empty list, by the same rule that
    // keeps the part after a trailing comma.
    EXPECT_EQ(metrics["metrics"][0]["errorTypes"], ojson::parse(R"([""])"));
    EXPECT_NE(seen[1].body.find("\"readWriteRatio\":0.5"), std::string::npos);

    // Without a metrics row the metadata goes alone.
    sql("DELETE FROM session_metrics");
    ASSERT_TRUE(attempt(it));
    // Still the one request from the first attempt, as the server's record covers the whole test.
    EXPECT_EQ(server.seen(kMetricsUpload).size(), 1u);
    EXPECT_TRUE(logged("upload-queue", "WARN ⚠ No metrics found for session x1"));
}

TEST_F(UploadProtocol, AFailingStoreReadSendsNothingAndFailsTheAttempt) {
    sync_mode("claude-code", "Transcript and Metrics");
    sync_mode("codex", "Metrics Only");
    session("s1", kTranscript);
    session("x1", kTranscript, "codex");
    sql("UPDATE agent_sessions SET core_metrics_status = 'completed'");
    // A text in a REAL column cannot be read as a metric.
    sql("INSERT INTO session_metrics (id, session_id, provider, timestamp, created_at, read_write_ratio) VALUES "
        "('m1', 's1', 'claude-code', 1, 1, 'abc'), ('m2', 'x1', 'codex', 1, 1, 'abc')");
    // Both modes must stop at the same point: the metrics are read before any session data is
    // posted, so a failing read cannot leave a half-finished upload behind.
    for (const char* sid : {"s1", "x1"}) {
        auto r = attempt(item(sid));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().rfind("Failed to get session metrics: ", 0), 0u) << r.error();
        // The failure is local and may pass, so it must not be classed as permanent.
        EXPECT_FALSE(upload::retry::is_permanent(r.error()));
    }
    EXPECT_TRUE(server.seen(kUploadV2).empty());
    EXPECT_TRUE(server.seen(kMetaUpload).empty());
}

TEST_F(UploadProtocol, TheKeyGoesOnlyToTheConfiguredOrigin) {
    sync_mode("claude-code", "Transcript and Metrics");
    session("s1", kTranscript);
    // A second server has its own port, which makes it another origin even though the host is the
    // same.
    RecordingServer elsewhere;
    // A redirect to another origin is not followed: the key stays here.
    server.on(kCheckHash, [&](const httplib::Request&, httplib::Response& res) {
        res.status = 307;
        res.set_header("Location", elsewhere.base() + kCheckHash);
    });
    auto r = attempt(item("s1"));
    ASSERT_FALSE(r);
    // The redirect is reported as a failed check with its own status and does not count as
    // success.
    EXPECT_EQ(r.error().rfind("Hash check failed with status 307 Temporary Redirect: ", 0), 0u) << r.error();
    EXPECT_TRUE(elsewhere.seen().empty());

    // Plain http to another host is refused before anything is sent.
    auto cfg = account("http://example.invalid");
    r = attempt(item("s1"), cfg);
    ASSERT_FALSE(r);
    // Names under .invalid never resolve, so the wording matters here: it proves that the URL rule
    // refused the address, not a failed lookup.
    EXPECT_EQ(r.error().rfind("Failed to check hash: the account key is only sent over https", 0), 0u) << r.error();

    const std::vector<std::pair<std::string, bool>> urls = {
        {"https://api.example.com/x", true},   {"http://127.0.0.1:9/x", true},
        {"http://localhost/x", true},          {"http://[::1]:8/x", true},
        {"http://127.1.2.3/x", true},          {"http://example.com/x", false},
        {"http://127.0.0.1.evil.com/x", false}, {"http://127.0.0.1@evil.com/x", false},
        {"ftp://127.0.0.1/x", false},          {"/api/x", false},
        {"", false},
    };
    for (const auto& [url, ok] : urls) EXPECT_EQ(net::check_credential_url(url).ok(), ok) << url;
}

TEST_F(UploadProtocol, AttemptRefusals) {
    sync_mode("claude-code", "Transcript and Metrics");
    sync_mode("codex", "Nothing");
    session("s1", kTranscript);
    session("x1", kTranscript, "codex");
    auto s1 = item("s1");
    // Each account lacks exactly one field, so each message can be tied to its cause.
    KorvelConfig no_key = account(server.base());
    no_key.apiKey.reset();
    KorvelConfig no_url = account(server.base());
    no_url.serverUrl.reset();
    upload::UploadContext ctx{store, http, options};
    EXPECT_EQ(upload::process_upload_item(ctx, s1, std::nullopt).error(), "No configuration available");
    EXPECT_EQ(attempt(s1, no_key).error(), "No API key configured");
    EXPECT_EQ(attempt(s1, no_url).error(), "No server URL configured");
    auto no_sid = s1;
    no_sid.session_id.reset();
    EXPECT_EQ(attempt(no_sid).error(), "Session ID required for upload");
    // Built by hand with no file path. The answer is about the sync mode, which shows that the
    // mode is settled before the file is opened.
    UploadItem x1;
    x1.provider = "codex";
    x1.session_id = "x1";
    EXPECT_EQ(attempt(x1).error(),
              "Sync mode is 'Nothing', skipping upload (expected 'Metrics Only' or 'Transcript and Metrics')");
    auto gone = s1;
    gone.file_path = (home.path() / "missing.jsonl").string();
    EXPECT_EQ(attempt(gone).error().rfind("Failed to open file for hashing: ", 0), 0u);
    // This includes the hash check: the file is hashed before the first request, so a missing one
    // stops the attempt before any traffic.
    EXPECT_TRUE(server.seen().empty());
}
