// A session row names a file, and the native side reads that file for the
// upload and for the page. Whatever a row says, only files inside the
// provider's trees are read: the page's SQL cannot point a row elsewhere,
// and a row that does (left by an older version, another program) is
// refused on every road, its file never sent nor shown.

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <stdlib.h>

#include "commands/dispatcher.hpp"
#include "manual_clock.hpp"
#include "providers/session_paths.hpp"
#include "settings.hpp"
#include "upload_queue/queue.hpp"
#include "upload_test_support.hpp"
#include "watcher_test_util.hpp"

using namespace korvel;
using namespace korvel::test;
using namespace korvel::upload_queue;
using namespace std::chrono_literals;

namespace {

// A folder outside the home, removed at the end.
struct OutsideDir {
    OutsideDir() {
        std::string t = (fs::temp_directory_path() / "korvel-outside-XXXXXX").string();
        if (::mkdtemp(t.data())) path = t;
    }
    ~OutsideDir() {
        std::error_code ec;
        if (!path.empty()) fs::remove_all(path, ec);
    }
    fs::path path;
};

class SessionFilePaths : public UploadStoreTest {
protected:
    void SetUp() override {
        UploadStoreTest::SetUp();
        for (const char* p : {"claude-code", "codex", "gemini-code", "github-copilot"})
            sync_mode(p, "Transcript and Metrics");
        state = std::make_shared<commands::AppState>(events::EventBus(16), shared_store);
        dispatcher = std::make_unique<commands::Dispatcher>(state, nullptr);
    }
    void TearDown() override {
        if (queue) queue->stop();
    }
    void start() { queue = start_processor(clock_owner, server.base()); }
    // A finished session row as the recorder writes it.
    void record(const std::string& sid, const std::string& provider, const fs::path& file) {
        std::error_code ec;
        const auto size = fs::file_size(file, ec);
        seed("INSERT INTO agent_sessions (id, provider, project_name, session_id, file_name, file_path, file_size, "
             "session_start_time, session_end_time, created_at, uploaded_at) VALUES (?, ?, 'proj', ?, ?, ?, ?, "
             "1000, 61000, 1, 1)",
             {"row-" + sid, provider, sid, sid + ".jsonl", file.string(), static_cast<std::int64_t>(ec ? 1 : size)});
    }
    Result<ojson> content(const std::string& provider, const fs::path& file, const std::string& sid) {
        const auto* e = commands::Dispatcher::find("get_session_content");
        return dispatcher->run(*e, {{"provider", provider}, {"filePath", file.string()}, {"sessionId", sid}});
    }
    std::vector<std::string> uploaded_ids() {
        std::vector<std::string> out;
        for (const auto& r : server.seen(kCheckHash)) {
            auto at = r.target.find("sessionId=");
            out.push_back(r.target.substr(at + 10, r.target.find('&', at) - at - 10));
        }
        return out;
    }

    RecordingServer server;
    std::shared_ptr<ManualClock> clock_owner =
        std::make_shared<ManualClock>(std::chrono::system_clock::time_point{} + 1'000'000s);
    ManualClock& clock = *clock_owner;
    std::unique_ptr<UploadQueue> queue;
    std::shared_ptr<commands::AppState> state;
    std::unique_ptr<commands::Dispatcher> dispatcher;
    OutsideDir outside;
};

const std::string kLine = "{\"timestamp\":\"2025-01-01T10:00:00Z\",\"secret\":\"SECRET\"}\n";

}  // namespace

TEST_F(SessionFilePaths, ARowPointingOutsideItsProvidersTreesIsNeitherUploadedNorShown) {
    ASSERT_FALSE(outside.path.empty());
    const fs::path h = home.path(), claude = h / ".claude/projects/proj", korvel = h / ".korvel";
    fs::create_directories(claude);
    KorvelConfig keyed = account(server.base());
    ASSERT_TRUE(config::save_config(keyed).ok());  // ~/.korvel/config.json holds the account key
    write_file(korvel / "ai-keys.json", "{\"openai\":\"sk-SECRET\"}\n");
    write_file(outside.path / "outside.jsonl", kLine);
    write_file(h / "in-home.jsonl", kLine);
    write_file(claude / "real.jsonl", kLine);
    write_file(h / ".claude/elsewhere/kept.jsonl", kLine);
    fs::create_symlink(korvel / "config.json", claude / "config-link.jsonl");
    fs::create_symlink(outside.path / "outside.jsonl", claude / "outside-link.jsonl");
    fs::create_symlink(h / ".claude/elsewhere/kept.jsonl", claude / "inside-link.jsonl");
    fs::create_symlink(outside.path, claude / "outside-folder");
    write_file(korvel / "cache/gemini-code/g.jsonl", kLine);
    write_file(korvel / "providers/copilot/snapshots/c.jsonl", kLine);
    write_file(h / ".codex/sessions/x.jsonl", kLine);

    struct Case {
        const char* sid;
        const char* provider;
        fs::path file;
        bool read;  // inside the row's provider's trees, or reached from them by a link
    } cases[] = {
        {"passwd", "claude-code", "/etc/passwd", false},
        {"outside-home", "claude-code", outside.path / "outside.jsonl", false},
        {"dot-dot", "claude-code", claude / "../../../in-home.jsonl", false},
        // Its words leave the tree: a link on the way excuses nothing.
        {"dot-dot-through-a-link", "claude-code",
         claude / "outside-folder/.." / outside.path.filename() / "outside.jsonl", false},
        {"account-key", "claude-code", korvel / "config.json", false},
        {"ai-key", "claude-code", korvel / "ai-keys.json", false},
        {"link-to-account-key", "claude-code", claude / "config-link.jsonl", false},
        {"another-providers-cache", "github-copilot", korvel / "cache/gemini-code/g.jsonl", false},
        {"home-of-another-provider", "codex", claude / "real.jsonl", false},
        // The control: files the providers' rows do name.
        {"claude", "claude-code", claude / "real.jsonl", true},
        {"link-inside-the-tree", "claude-code", claude / "inside-link.jsonl", true},
        // A link the user made in the tool's tree leads to the tool's file,
        // wherever that lies outside ~/.korvel.
        {"link-outside-the-tree", "claude-code", claude / "outside-link.jsonl", true},
        {"in-a-linked-folder", "claude-code", claude / "outside-folder/outside.jsonl", true},
        {"gemini-cache", "gemini-code", korvel / "cache/gemini-code/g.jsonl", true},
        {"copilot-snapshot", "github-copilot", korvel / "providers/copilot/snapshots/c.jsonl", true},
        {"codex", "codex", h / ".codex/sessions/x.jsonl", true},
    };
    // The page may not make such a row: neither by pointing a row at the
    // file nor by adding one.
    record("page-row", "claude-code", claude / "real.jsonl");
    for (const auto& c : cases) {
        auto moved = database::execute_sql_query(
            store, "UPDATE agent_sessions SET file_path = ?, synced_to_server = 0 WHERE session_id = 'page-row'",
            {c.file.string()});
        EXPECT_FALSE(moved.ok()) << c.sid;
        auto added = database::execute_sql_query(
            store,
            "INSERT INTO agent_sessions (id, provider, project_name, session_id, file_name, file_path, file_size, "
            "session_start_time, session_end_time, created_at, uploaded_at) VALUES (?, ?, 'p', ?, 'f', ?, 1, 1000, "
            "61000, 1, 1)",
            {std::string("page-") + c.sid, c.provider, std::string("page-") + c.sid, c.file.string()});
        EXPECT_FALSE(added.ok()) << c.sid;
    }
    EXPECT_EQ(one("SELECT file_path FROM agent_sessions WHERE session_id = 'page-row'")["file_path"],
              (claude / "real.jsonl").string());
    // The page's own write that sends a session again goes through.
    ASSERT_EQ(sql("UPDATE agent_sessions SET sync_failed_reason = NULL, synced_to_server = 0 WHERE session_id = ?",
                  {"page-row"}),
              ojson::array());

    for (const auto& c : cases) record(c.sid, c.provider, c.file);
    start();
    clock.advance(10s);
    std::vector<std::string> refused, expected_synced = {"page-row"};
    for (const auto& c : cases) (c.read ? expected_synced : refused).push_back(c.sid);
    ASSERT_TRUE(wait_until([&] {
        return emitter->ids("session-synced").size() == expected_synced.size() &&
               emitter->ids("session-sync-failed").size() == refused.size();
    })) << emitter->ids("session-synced").size() << " synced, " << emitter->ids("session-sync-failed").size()
        << " failed";
    auto sent = uploaded_ids();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sid);
        const bool asked = std::find(sent.begin(), sent.end(), c.sid) != sent.end();
        EXPECT_EQ(asked, c.read);
        auto r = row(c.sid);
        EXPECT_EQ(r["synced_to_server"], c.read ? 1 : 0);
        if (!c.read) {
            ASSERT_TRUE(r["sync_failed_reason"].is_string());
            EXPECT_EQ(r["sync_failed_reason"].get<std::string>().rfind("Session file validation failed: ", 0), 0u)
                << r["sync_failed_reason"];
            EXPECT_TRUE(has_line_starting(log_messages("upload-queue"),
                                          std::string("WARN ⚠ Refused to upload session ") + c.sid + ": "));
        }
        auto shown = content(c.provider, c.file, c.sid);
        EXPECT_EQ(shown.ok(), c.read) << (shown ? shown->dump().substr(0, 80) : shown.error());
        if (shown) {
            EXPECT_EQ(*shown, kLine);
        } else {
            EXPECT_EQ(shown.code(), ErrorCode::InvalidInput) << shown.error();
        }
    }
    for (const auto& s : server.seen(kUploadV2)) EXPECT_EQ(s.body.find("key-1"), std::string::npos);

    // A refused row is not tried again by the next polls: a session that
    // comes after them is uploaded, and the refusals stay one each.
    write_file(claude / "later.jsonl", kLine);
    record("later", "claude-code", claude / "later.jsonl");
    clock.advance(10s);
    ASSERT_TRUE(wait_until([&] { return emitter->ids("session-synced").size() == expected_synced.size() + 1; }));
    sent = uploaded_ids();
    for (const auto& s : refused) EXPECT_EQ(std::count(sent.begin(), sent.end(), s), 0) << s;
    std::size_t warnings = 0;
    for (const auto& m : log_messages("upload-queue")) warnings += m.rfind("WARN ⚠ Refused to upload session ", 0) == 0;
    EXPECT_EQ(warnings, refused.size());
}

// For a session not recorded yet (the history scan's), the page names the
// file itself: any provider's tree will do, or where a link the user made
// in one leads, nothing else.
TEST_F(SessionFilePaths, AFileNamedForASessionNotRecordedYetStaysInTheProvidersTrees) {
    ASSERT_FALSE(outside.path.empty());
    const fs::path claude = home.path() / ".claude/projects/proj", korvel = home.path() / ".korvel";
    fs::create_directories(claude);
    ASSERT_TRUE(config::save_config(account(server.base())).ok());
    write_file(outside.path / "outside.jsonl", kLine);
    write_file(claude / "real.jsonl", kLine);
    write_file(korvel / "cache/opencode/o.jsonl", kLine);
    fs::create_symlink(korvel / "config.json", claude / "config-link.jsonl");
    fs::create_symlink(outside.path / "outside.jsonl", claude / "outside-link.jsonl");
    struct Case {
        fs::path file;
        bool read;
    } cases[] = {
        {"/etc/passwd", false},
        {korvel / "config.json", false},
        {korvel / "logs/../config.json", false},
        {claude / "config-link.jsonl", false},
        {claude / "outside-link.jsonl", true},  // a link the user made in the tree
        {claude / "real.jsonl", true},
        {korvel / "cache/opencode/o.jsonl", true},
    };
    for (const auto& c : cases) {
        auto shown = content("claude-code", c.file, "not-recorded");
        EXPECT_EQ(shown.ok(), c.read) << c.file << ": " << (shown ? "read" : shown.error());
    }
}

// A tool's own tree may link a record to a file anywhere the user put it,
// never into ~/.korvel: what was opened is what is checked, whether the
// link is the file's own or a folder's on the way, so a link changed after
// the tree was listed leads nowhere else either.
TEST_F(SessionFilePaths, ARecordReachedThroughALinkInItsTreeMayLieAnywhereButInTheProgramsFolder) {
    ASSERT_FALSE(outside.path.empty());
    const fs::path tree = home.path() / ".local/share/opencode/storage/part/m", korvel = home.path() / ".korvel";
    write_file(tree / "plain.json", "{}");
    write_file(outside.path / "away.json", "{}");
    write_file(korvel / "cache/opencode/o.jsonl", kLine);
    write_file(korvel / "parts/p.json", "{}");
    write_file(korvel / "secret.json", "{}");
    fs::create_symlink(outside.path / "away.json", tree / "away.json");
    fs::create_symlink(korvel / "secret.json", tree / "secret.json");
    fs::create_symlink(korvel / "cache/opencode/o.jsonl", tree / "cache.json");
    fs::create_symlink(korvel / "parts", tree.parent_path() / "linked");
    fs::create_symlink("/dev/zero", tree / "zero.json");
    struct Case {
        fs::path file;
        std::optional<fs::path> opened;  // what is read, or refused
        std::string why;
    } cases[] = {
        {tree / "plain.json", tree / "plain.json", ""},
        {tree / "away.json", outside.path / "away.json", ""},
        {tree / "secret.json", std::nullopt, "is inside ~/.korvel and not a file OpenCode records there"},
        {tree / "cache.json", std::nullopt, "is inside ~/.korvel and not a file OpenCode records there"},
        {tree.parent_path() / "linked/p.json", std::nullopt, "is inside ~/.korvel and not a file OpenCode records there"},
        {tree / "zero.json", std::nullopt, "Not a regular file"},
    };
    for (const auto& c : cases) {
        auto f = providers::open_session_file("opencode", c.file, providers::Reach::Linked);
        ASSERT_EQ(f.ok(), c.opened.has_value()) << c.file << ": " << (f ? f->resolved.string() : f.error());
        if (f) {
            EXPECT_EQ(f->resolved, fs::canonical(*c.opened));
        } else {
            EXPECT_NE(f.error().find(c.why), std::string::npos) << f.error();
        }
        // The rows' road: the tool's trees, its cache, and where a link in
        // the tree leads outside ~/.korvel.
        EXPECT_EQ(providers::open_session_file("opencode", c.file).ok(),
                  c.file == tree / "plain.json" || c.file == tree / "cache.json" || c.file == tree / "away.json")
            << c.file;
    }
}
