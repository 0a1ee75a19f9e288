/*
 * Runs a real GeminiWatcher on a temporary home and follows a chat file from the moment it is
 * written to the event on the bus, the JSONL transcript in the cache and the lines in the
 * provider's log. Each test stores the provider settings first, then attaches a probe to the bus,
 * starts the watcher and only then writes the chats it wants reported. The watcher works on its
 * own time, so the tests wait for an event or a log line before they look at files. Where
 * something must not be reported, a later chat that is reported marks the point up to which the
 * watcher has come.
 */
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "providers/gemini_code/identity.hpp"
#include "providers/history_import.hpp"
#include "providers/gemini_code/watcher.hpp"
#include "test_support.hpp"
#include "watcher_test_util.hpp"

using namespace korvel;
using namespace korvel::test;
using korvel::providers::gemini_code::GeminiWatcher;
namespace gemini = korvel::providers::gemini_code;

namespace {

const fs::path kFixtures = fs::path(KORVEL_SOURCE_DIR) / "tests" / "fixtures" / "gemini";
// Base name shared by the input .json and the expected .jsonl in the fixtures. It is also the
// session id in the events, as ids are taken from the file name.
const std::string kGolden = "session-2025-03-09T10-00-golden";
const std::string kProjHash = gemini::sha256_hex("/home/u/proj");

// Declared first in each test, so that the watcher and the probe, declared after it, are destroyed
// while the bus and the temporary home still exist.
struct GeminiFixture {
    TempHome home;
    fs::path tmp = home.path() / ".gemini" / "tmp";
    events::EventBus bus{1000};
    std::shared_ptr<upload_queue::UploadQueue> queue = std::make_shared<upload_queue::UploadQueue>();

    fs::path chats(const std::string& hash) const { return tmp / hash / "chats"; }
    fs::path cached(const std::string& id) const { return home.korvel() / "cache" / "gemini-code" / (id + ".jsonl"); }
    // Does not store any settings. Without a call to enable_provider before it, creation is
    // refused with "not enabled".
    Result<std::unique_ptr<GeminiWatcher>> start(std::vector<std::string> projects) {
        return GeminiWatcher::create(projects, queue, bus);
    }
};

// A chat file whose only message says `content`.
std::string chat(const std::string& project_hash, const std::string& content) {
    // The sessionId inside the file is the same for all these chats and differs from the file
    // names, so a test that finds its session by file name also shows that the inner id is not
    // used.
    ojson msg = {{"id", "m"}, {"timestamp", "2025-01-01T00:00:00Z"}, {"type", "user"}, {"content", content}};
    ojson doc = {{"sessionId", "inside"}, {"projectHash", project_hash}, {"startTime", "t"}, {"lastUpdated", "t"},
                 {"messages", ojson::array({msg})}};
    return doc.dump();
}

// Gives the newest event of a session, or null if there is none. The pointer leads into
// probe.seen, so use it before the next wait or drain, which can add to that list.
const events::SessionUpdated* last_of(const BusProbe& probe, const std::string& id) {
    for (auto it = probe.seen.rbegin(); it != probe.seen.rend(); ++it)
        if (it->session_id == id) return &*it;
    return nullptr;
}

}  // namespace

TEST(GeminiWatcher, ConstructionRefusesBadSettingsWithTheirTexts) {
    struct Case {
        const char* name;
        std::function<void(GeminiFixture&)> prepare;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"no settings", [](GeminiFixture&) {}, "Gemini Code provider is not enabled"},
        // A missing home that names a place is waited for (tool_installed_later_test).
        {"relative home missing", [](GeminiFixture&) { enable_provider("gemini-code", ".gemini"); },
         "Gemini Code home directory does not exist: .gemini"},
        {"malformed settings",
         [](GeminiFixture& f) { write_file(f.home.korvel() / "providers" / "gemini-code.json", "{not json"); },
         "Failed to load provider config: "},
    };
    for (const auto& c : cases) {
        GeminiFixture f;
        c.prepare(f);
        auto w = f.start({kProjHash});
        ASSERT_FALSE(w) << c.name;
        std::string expected = c.expected;
        if (auto at = expected.find("@HOME@"); at != std::string::npos) expected.replace(at, 6, f.home.path().string());
        // Only the beginning is compared, because the malformed case continues with the reason the
        // parser gives.
        EXPECT_TRUE(w.error().starts_with(expected)) << c.name << ": " << w.error();
        // The starting line is logged before the settings are checked, so it is there even when
        // creation fails.
        auto lines = log_lines("gemini-code");
        ASSERT_FALSE(lines.empty()) << c.name;
        EXPECT_EQ(lines.front(), "INFO 🔍 Starting Gemini Code file monitoring") << c.name;
    }
}

TEST(GeminiWatcher, ChatFileBecomesTheGoldenTranscriptEventAndLogLines) {
    GeminiFixture f;
    // The chats directory exists before the start, so the log begins with the three lines checked
    // further down and has no warning about a missing directory among them.
    fs::create_directories(f.chats(kProjHash));
    enable_provider("gemini-code", "~/.gemini", "SELECTED", {kProjHash});
    BusProbe probe(f.bus);
    auto w = f.start({kProjHash});
    ASSERT_TRUE(w) << w.error();

    const std::string golden = read_file(kFixtures / (kGolden + ".jsonl"));
    fs::path file = f.chats(kProjHash) / (kGolden + ".json");
    write_file(file, read_file(kFixtures / (kGolden + ".json")));
    ASSERT_TRUE(probe.wait_for_session(kGolden));
    const auto* ev = last_of(probe, kGolden);
    EXPECT_EQ(probe.providers.front(), "gemini-code");
    EXPECT_EQ(ev->project_name, "proj");
    // The event describes the converted transcript in the cache: both the path and the size are
    // those of the .jsonl, not of the chat file Gemini wrote.
    EXPECT_EQ(ev->file_path, f.cached(kGolden));
    EXPECT_EQ(ev->file_size, golden.size());
    EXPECT_EQ(read_file(f.cached(kGolden)), golden);

    // A rewrite that is not JSON yet: an error line naming the chat, nothing
    // published, the last transcript kept. Written again and again at that
    // size it is not said again; once another chat's change is handled,
    // every report of it before was.
    const std::string cut = "{\"sessionId\": \"7c1e";
    for (int i = 0; i < 8; ++i) {
        // Put in place whole, so that no report sees another size.
        write_file(f.chats(kProjHash) / ".next", cut);
        // A rename within one directory replaces the file in one step. The temporary name starts
        // with a dot and so is not taken for a chat itself.
        fs::rename(f.chats(kProjHash) / ".next", file);
    }
    const std::string failed = "ERROR Failed to convert Gemini JSON to JSONL: ";
    const std::string named = " (chat " + kGolden + ", " + file.string() + ", " + std::to_string(cut.size()) + " bytes)";
    ASSERT_TRUE(wait_until([&] {
        // The length check asks for some text between the fixed beginning and end, so that the
        // line must also carry the reason of the failure.
        for (const auto& l : log_lines("gemini-code"))
            if (l.starts_with(failed) && l.ends_with(named) && l.size() > failed.size() + named.size()) return true;
        return false;
    })) << read_file(f.home.korvel() / "logs" / "gemini-code.log");
    const std::string other = "session-2025-03-09T10-00-other";
    write_file(f.chats(kProjHash) / (other + ".json"), chat(kProjHash, "other"));
    ASSERT_TRUE(probe.wait_for_session(other));
    std::size_t failures = 0;
    // Counts error lines of any kind: eight broken writes of the same size may leave just one.
    for (const auto& l : log_lines("gemini-code")) failures += l.starts_with("ERROR ") ? 1 : 0;
    EXPECT_EQ(failures, 1u) << read_file(f.home.korvel() / "logs" / "gemini-code.log");
    EXPECT_EQ(read_file(f.cached(kGolden)), golden);

    // Growth below 1024 bytes is published without a line; 1024 or more logs the new size.
    auto rewrite = [&](std::size_t extra) {
        // Starts from the fixture each time and replaces only the first message's text, so two
        // rewrites differ in size by the difference of their arguments.
        auto doc = json::parse(read_file(kFixtures / (kGolden + ".json")));
        doc["messages"][0]["content"] = std::string(extra, 'x');
        write_file(file, doc.dump());
    };
    // Events still on their way are taken in before counting; otherwise a late one could end the
    // wait below before the rewrite was handled.
    probe.drain();
    std::size_t before = probe.seen.size();
    rewrite(500);
    ASSERT_TRUE(probe.wait_for([&](const auto& v) { return v.size() > before; }));
    std::uint64_t small = last_of(probe, kGolden)->file_size;
    before = probe.seen.size();
    rewrite(2000);
    ASSERT_TRUE(probe.wait_for([&](const auto& v) { return v.size() > before; }));
    std::uint64_t large = last_of(probe, kGolden)->file_size;
    // Makes sure the second step is large enough to be logged: 2000 - 500 gives 1500 more
    // characters, which is past the 1024.
    ASSERT_GE(large, small + 1024);

    // The line is written just after the event is published.
    std::vector<std::string> lines;
    EXPECT_TRUE(wait_until([&] {
        lines = log_lines("gemini-code");
        return has_line_starting(lines, "INFO 📝");
    }));
    // The first three lines have fixed places because they are written while the watcher starts,
    // before any chat is handled. The project is shown by the first eight digits of its hash.
    EXPECT_EQ(lines.at(0), "INFO 🔍 Starting Gemini Code file monitoring");
    EXPECT_EQ(lines.at(1), "INFO 📁 Monitoring 1 Gemini Code projects");
    EXPECT_EQ(lines.at(2), "INFO 📂 Watching Gemini project: 9c09f805");
    // Announced as new just once, although the file was replaced many times since.
    EXPECT_EQ(count_lines(lines, "INFO 🆕 New Gemini session detected: " + kGolden), 1u);
    std::vector<std::string> changed;
    for (const auto& l : lines)
        if (l.starts_with("INFO 📝")) changed.push_back(l);
    // A list with one entry also shows that the rewrite with 500 characters left no line of its
    // own.
    EXPECT_EQ(changed, (std::vector<std::string>{"INFO 📝 Gemini session changed: " + kGolden +
                                                 " (size: " + std::to_string(large) + " bytes)"}));

    (*w)->stop();
    EXPECT_FALSE((*w)->get_status().is_running);
    // Destroys the watcher, which announces stopping a second time. The line that it has stopped
    // comes only once, since the explicit stop had already ended the work.
    w->reset();
    lines = log_lines("gemini-code");
    EXPECT_EQ(count_lines(lines, "INFO 🛑 Stopping Gemini Code file monitoring"), 2u);
    EXPECT_EQ(count_lines(lines, "INFO 🛑 Gemini Code file monitoring stopped"), 1u);
}

TEST(GeminiWatcher, OnlyChatFilesOfFollowedProjectsArePublished) {
    GeminiFixture f;
    const std::string other(64, 'e');
    fs::create_directories(f.chats(kProjHash));
    fs::create_directories(f.chats(other));
    enable_provider("gemini-code", "~/.gemini", "SELECTED", {kProjHash});
    BusProbe probe(f.bus);
    auto w = f.start({kProjHash});
    ASSERT_TRUE(w) << w.error();

    // Every file gets the same valid body, so only its name and place can decide whether it is
    // published.
    const std::string body = chat(kProjHash, "in /home/u/proj");
    write_file(f.chats(kProjHash) / ".session-hidden.json", body);
    write_file(f.chats(kProjHash) / "session-upper.JSON", body);
    write_file(f.chats(kProjHash) / "chat-a.json", body);
    write_file(f.chats(kProjHash) / "session-a.json.tmp", body);
    write_file(f.tmp / kProjHash / "session-beside.json", body);
    write_file(f.chats(kProjHash) / "sub" / "session-deep.json", body);
    // The project directory exists and its name has the form of a hash, but it is not among the
    // selected ones.
    write_file(f.chats(other) / "session-other.json", body);
    write_file(f.tmp / "bin" / "chats" / "session-bin.json", body);
    // Written last on purpose: once its event is there, the files before it have had their chance,
    // and the drain collects anything that followed.
    write_file(f.chats(kProjHash) / "session-last.json", body);
    ASSERT_TRUE(probe.wait_for_session("session-last"));
    probe.drain();
    // Once, even when one write's notifications fall into two batches.
    ASSERT_EQ(probe.seen.size(), 1u);
    EXPECT_EQ(probe.seen[0].session_id, "session-last");
    EXPECT_EQ(probe.seen[0].project_name, "proj");
    EXPECT_FALSE(fs::exists(f.cached("session-other")));
}

TEST(GeminiWatcher, ProjectEntriesAndChatsDirectoriesThatAppearLater) {
    GeminiFixture f;
    const std::string later(64, 'a'), created(64, 'd');
    fs::create_directories(f.tmp);
    enable_provider("gemini-code", "~/.gemini", "SELECTED", {later});
    BusProbe probe(f.bus);
    // One usable name and five that are not: a way out of the directory, a nested path, an empty
    // name, a dot and a plain word. The count in the log includes the refused entries, while each
    // of them gets a warning of its own.
    auto w = f.start({later, "../escape", "a/b", "", ".", "bin"});
    ASSERT_TRUE(w) << w.error();
    auto lines = log_lines("gemini-code");
    EXPECT_TRUE(has_line_starting(lines, "INFO 📁 Monitoring 6 Gemini Code projects"));
    // A missing chats directory is a warning and not an error, since Gemini may create it later.
    EXPECT_EQ(count_lines(lines, "WARN ⚠ Project chats directory not found: " + f.chats(later).string()), 1u);
    std::size_t skipped = 0;
    for (const auto& l : lines)
        if (l.starts_with("WARN ⚠ Skipping Gemini project entry that is not a project directory name: ")) ++skipped;
    EXPECT_EQ(skipped, 5u);

    // The project directory, its chats and a session appear at once: the
    // session is still found. The paths match nothing, so the name falls back.
    write_file(f.chats(later) / "session-first.json", chat(later, "nothing to see"));
    ASSERT_TRUE(probe.wait_for_session("session-first"));
    EXPECT_EQ(last_of(probe, "session-first")->project_name, "gemini-aaaaaaaa");
    // The transcript parses as one JSON document because a chat with a single message gives a
    // single line.
    EXPECT_EQ(json::parse(read_file(f.cached("session-first")))["cwd"], nullptr);

    // A project not selected is not followed; with "ALL" a new one is.
    write_file(f.chats(created) / "session-unselected.json", chat(created, "x"));
    // The first watcher has to be gone before the settings change, so that the chats written from
    // here on are reported by the second one alone.
    w->reset();
    enable_provider("gemini-code", "~/.gemini", "ALL");
    // With ALL the list of projects is empty, and directories are followed as they appear.
    w = f.start({});
    ASSERT_TRUE(w) << w.error();
    // The hash inside the file names the working directory, the directory's
    // name the fallback.
    write_file(f.chats(created + "x") / "session-new.json", chat(kProjHash, "edit /home/u/proj/a"));
    ASSERT_TRUE(probe.wait_for_session("session-new"));
    EXPECT_EQ(last_of(probe, "session-new")->project_name, "proj");
    // Holds for the second watcher too: this chat lay in its directory before that start, and no
    // event is expected for it.
    EXPECT_EQ(probe.count("session-unselected"), 0u);
}

// A chat that names no path takes the directory another chat of its project
// hash reveals, in whichever order the two arrive; the one recorded before
// is recorded again with it. The history import names them the same.
TEST(GeminiWatcher, ChatsOfOneProjectTakeTheDirectoryOneOfThemRevealsInEitherOrder) {
    GeminiFixture f;
    const std::string site = "/home/u/site", shop = "/home/u/shop";
    const std::string site_hash = gemini::sha256_hex(site), shop_hash = gemini::sha256_hex(shop);
    fs::create_directories(f.chats(site_hash));
    fs::create_directories(f.chats(shop_hash));
    enable_provider("gemini-code", "~/.gemini", "SELECTED", {site_hash, shop_hash});
    BusProbe probe(f.bus);
    auto w = f.start({site_hash, shop_hash});
    ASSERT_TRUE(w) << w.error();
    // Waits until the newest event of a session carries the given name. Waiting for the session
    // alone would be satisfied by its earlier event with the fallback name.
    auto named = [&](const std::string& id, const std::string& name) {
        return wait_until([&] {
            probe.drain();
            const auto* ev = last_of(probe, id);
            return ev && ev->project_name == name;
        });
    };

    // The chat without a path first: named after its hash until the other
    // one tells where the project is, then recorded again.
    write_file(f.chats(site_hash) / "session-a.json", chat(site_hash, "hello"));
    // The fallback name must be seen before the second chat is written, or the later change to
    // "site" could not be told from a first recording.
    ASSERT_TRUE(named("session-a", gemini::fallback_project_name(site_hash)));
    write_file(f.chats(site_hash) / "session-b.json", chat(site_hash, "open " + site + "/main.c"));
    ASSERT_TRUE(named("session-b", "site"));
    // Nothing has written session-a again, so this event can come only from the directory found
    // through session-b.
    EXPECT_TRUE(named("session-a", "site"));
    // The cached transcript is written anew as well, not just the event sent with another name.
    EXPECT_NE(read_file(f.cached("session-a")).find("\"cwd\":\"" + site + "\""), std::string::npos);

    // The revealing chat first.
    write_file(f.chats(shop_hash) / "session-c.json", chat(shop_hash, "open " + shop + "/cart.c"));
    ASSERT_TRUE(named("session-c", "shop"));
    write_file(f.chats(shop_hash) / "session-d.json", chat(shop_hash, "hello"));
    EXPECT_TRUE(named("session-d", "shop"));
    EXPECT_NE(read_file(f.cached("session-d")).find("\"cwd\":\"" + shop + "\""), std::string::npos);

    w.value()->stop();
    w.value().reset();
    // The import reads the chat files from disk after the watcher is gone, so agreement here means
    // that both ways reach the same names by themselves.
    auto imported = korvel::providers::history_import::scan_all_sessions("gemini-code", "~/.gemini");
    ASSERT_TRUE(imported) << imported.error();
    ASSERT_EQ(imported->size(), 4u);
    for (const auto& s : *imported) {
        SCOPED_TRACE(s.session_id);
        // The last event counts, because session-a was first published under its fallback name.
        const auto* ev = last_of(probe, s.session_id);
        ASSERT_TRUE(ev);
        EXPECT_EQ(ev->project_name, s.project_name);
        EXPECT_EQ(s.cwd, s.project_name == "site" ? site : shop);
    }
}

// A selection of one project there and one the tool has not made yet runs,
// and its status names the one to come until it is there.
TEST(GeminiWatcher, ASelectedProjectNotMadeYetIsNamedInTheStatusWhileTheOtherRecords) {
    GeminiFixture f;
    const std::string later(64, 'f');
    fs::create_directories(f.chats(kProjHash));
    enable_provider("gemini-code", "~/.gemini", "SELECTED", {kProjHash, later});
    BusProbe probe(f.bus);
    auto w = f.start({kProjHash, later});
    ASSERT_TRUE(w) << w.error();
    auto status = (*w)->get_status();
    EXPECT_TRUE(status.is_running);
    // The status names the full path of the chats directory that is still missing, not the
    // project's hash.
    EXPECT_EQ(status.waiting_for, f.chats(later).string());
    write_file(f.chats(kProjHash) / "session-here.json", chat(kProjHash, "in /home/u/proj"));
    ASSERT_TRUE(probe.wait_for_session("session-here"));

    write_file(f.chats(later) / "session-later.json", chat(later, "later"));
    ASSERT_TRUE(probe.wait_for_session("session-later"));
    // The status is asked for again, as the one above is a copy from the time of the start.
    status = (*w)->get_status();
    EXPECT_TRUE(status.is_running);
    EXPECT_EQ(status.waiting_for, std::nullopt);
}
