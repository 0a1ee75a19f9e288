/*
 * Feeds Copilot session documents to the snapshot code and checks what comes out: snapshot files,
 * the index that ties a document to its snapshots, log lines and events. Tests built on Fixture
 * call the processing functions directly, one version of a document after another, so a result
 * depends on what earlier calls left in the index. The live tests instead run a watcher over a
 * temporary home and poll its events, log and index, since results come some time after a document
 * is written. Settings, documents and snapshots sit under that home, so it has to exist before a
 * watcher or snapshot manager is made.
 */
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <map>

#include "logging.hpp"
#include "providers/github_copilot/watcher.hpp"
#include "providers/registry.hpp"
#include "test_support.hpp"
#include "manual_clock.hpp"
#include "log_entry.hpp"
#include "upload_queue/queue.hpp"

using namespace korvel;
using namespace korvel::providers;
using namespace korvel::providers::github_copilot;
using korvel::test::read_file;
using korvel::test::TempHome;
using korvel::test::wait_until;
using korvel::test::write_file;
namespace fs = std::filesystem;

namespace {

// A session document with `n` timeline entries, each padded to about `pad` bytes.
std::string doc(std::size_t n, std::size_t pad = 10, const std::string& path_arg = "",
                const std::string& session_id = "sess-1") {
    ojson tl = ojson::array();
    for (std::size_t i = 0; i < n; ++i) {
        // The seconds are i % 10 to keep them one digit, so a document of 20 entries uses each
        // second twice and still has well-formed times.
        ojson e = {{"type", "copilot"}, {"timestamp", "2026-12-01T09:15:0" + std::to_string(i % 10) + "Z"},
                   {"id", "t" + std::to_string(i)}, {"text", std::string(pad, 'x')}};
        // The arguments are JSON text inside a string, not a nested object, hence the dump(). Only
        // entry 0 names a path, which is enough to tie the whole session to a folder.
        if (i == 0 && !path_arg.empty()) e["arguments"] = ojson{{"path", path_arg}}.dump();
        tl.push_back(e);
    }
    ojson d = {{"sessionId", session_id}, {"startTime", "2026-12-01T09:15:00Z"}, {"chatMessages", ojson::array()},
               {"timeline", tl}};
    return d.dump();
}

// Joins level and message into one string so that a test can compare both at once. A log that
// can't be read throws: returning an empty list would let the checks that nothing was logged pass.
std::vector<std::string> log_messages() {
    auto logs = logging::read_provider_logs("github-copilot", std::nullopt);
    if (!logs) throw std::runtime_error(logs.error());
    std::vector<std::string> out;  // oldest first
    for (auto it = logs->rbegin(); it != logs->rend(); ++it) out.push_back(it->level + " " + it->message);
    return out;
}

// Matches from the first character, level included, so a caller may leave off a tail it can't
// know, such as an id or a path. "WARN x" doesn't match an "INFO x" line.
bool has_log(const std::string& level_and_prefix) {
    for (const auto& m : log_messages())
        if (m.rfind(level_and_prefix, 0) == 0) return true;
    return false;
}

// Takes the metadata out of the load result by move, so callers own a copy and may use operator[]
// on it without touching the index on disk. A failed load throws, which ends the test at once.
Metadata load_index(const SnapshotManager& m) {
    auto l = m.load_metadata_locked();
    if (!l) throw std::runtime_error(l.error());
    return std::move(l->metadata);
}

// Member order matters, since members are made in the order declared: the paths are built from
// home, and SnapshotManager::create() takes no path yet must work inside the temporary home, so
// home comes first.
struct Fixture {
    TempHome home;
    fs::path copilot_home = home.path() / ".copilot";
    fs::path session_dir = copilot_home / "history-session-state";
    fs::path file = session_dir / "session_abc.json";
    ProviderConfig settings;
    // create() returns a result, and gtest's ASSERT macros can't be used in an initializer, so a
    // failure is thrown instead.
    SnapshotManager snaps = [] {
        auto m = SnapshotManager::create();
        if (!m) throw std::runtime_error(m.error());
        return std::move(m).value();
    }();

    Fixture() {
        fs::create_directories(session_dir);
        settings.enabled = true;
        settings.homeDirectory = "~/.copilot";
    }

    // Has three outcomes: an event when a snapshot was written, nullopt when the document gave
    // nothing to publish, and an exception on an error. Tests that expect an error therefore call
    // the processing functions themselves.
    std::optional<FileChangeEvent> process(const std::string& content) {
        write_file(file, content);
        auto r = process_copilot_file(snaps, file, settings);
        if (!r) throw std::runtime_error(r.error());
        return *r;
    }
};

}  // namespace

// The check works on the path alone, as none of these files exist. The parent must be exactly the
// session folder, and the name must start with "session_" and end in ".json", case included;
// nothing is needed in between, so "session_.json" passes.
TEST(CopilotWatcher, SessionFileFilter) {
    const fs::path dir = "/h/.copilot/history-session-state";
    struct Case {
        fs::path path;
        bool want;
    };
    // The "-2" folder shows that comparing the folder as a string prefix would accept too much.
    // The last name holds the byte 0xff, which can't occur in UTF-8, and is refused although its
    // start and end fit.
    const Case cases[] = {
        {dir / "session_abc.json", true},
        {dir / "session_.json", true},
        {dir / "Session_abc.json", false},
        {dir / "session_abc.JSON", false},
        {dir / "session_abc.json.tmp", false},
        {dir / ".session_abc.json", false},
        {dir / "session_", false},
        {dir / "sess.json", false},
        {"/h/elsewhere/session_abc.json", false},
        {"/h/.copilot/history-session-state-2/session_abc.json", false},
        {dir / std::string("session_\xff.json"), false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_session_file(dir, c.path), c.want) << c.path;
}

// Takes one document through 0, 2, 5 and again 5 entries. The snapshot id is settled by the first
// version that has entries and stays the same from then on.
TEST(CopilotWatcher, DocumentLifecycleKeepsOneSnapshotCurrent) {
    Fixture f;
    // Empty timeline: nothing made, nothing logged.
    EXPECT_FALSE(f.process(doc(0)));
    // Looks at the file itself before any index load in this test, because a load could create
    // what is meant to be absent.
    EXPECT_FALSE(fs::exists(f.snaps.metadata_path()));
    EXPECT_TRUE(log_messages().empty());

    auto first = f.process(doc(2));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->project_name, "copilot-sessions");
    EXPECT_EQ(first->path, f.snaps.get_snapshot_path(first->session_id));
    EXPECT_EQ(first->file_size, fs::file_size(first->path));
    EXPECT_EQ(korvel::test::read_lines(first->path).size(), 2u);
    EXPECT_EQ(read_file(first->path).find("\"cwd\""), std::string::npos);  // no config: no cwd
    // Comparing the whole list, not searching it, also proves that no other line was logged at any
    // level.
    EXPECT_EQ(log_messages(), std::vector<std::string>{"INFO 🆕 New Copilot snapshot created: " + first->session_id});
    auto meta = load_index(f.snaps);
    // The index is keyed by the document's file name; the session id from inside the document is
    // kept in the entry. The count is asserted first because operator[] on a missing key would
    // quietly add an empty entry.
    ASSERT_EQ(meta.sessions.count("session_abc.json"), 1u);
    EXPECT_EQ(meta.sessions["session_abc.json"].source_session_id, "sess-1");

    // More entries: same id, rewritten, counts moved; nothing logged.
    auto grown = f.process(doc(5));
    ASSERT_TRUE(grown);
    EXPECT_EQ(grown->session_id, first->session_id);
    EXPECT_EQ(korvel::test::read_lines(grown->path).size(), 5u);
    meta = load_index(f.snaps);
    // This refers into meta, which was loaded again just before, so it shows the counts after the
    // second call. The time needed later is copied out as a string.
    auto& snap = meta.sessions["session_abc.json"].snapshots.at(0);
    EXPECT_EQ(snap.last_timeline_count, 5u);
    EXPECT_EQ(snap.last_source_file_size, fs::file_size(f.file));
    std::string updated = snap.last_updated;

    // Unchanged: still rewritten and published, last_updated moves.
    auto same = f.process(doc(5));
    ASSERT_TRUE(same);
    EXPECT_EQ(same->session_id, first->session_id);
    EXPECT_NE(load_index(f.snaps).sessions["session_abc.json"].snapshots.at(0).last_updated, updated);
    // The one line is still that of the creation: neither growth nor an unchanged rewrite adds
    // another.
    EXPECT_EQ(log_messages().size(), 1u);
}

// Fewer entries alone don't count as a truncation. Ten entries make about 20.8 kB and six about
// 12.5 kB, which is more than half, and 6 isn't below 10/2 either, so the call returns nullopt.
TEST(CopilotWatcher, FewerEntriesWithoutTruncationChangeNothing) {
    Fixture f;
    auto first = f.process(doc(10, 2000));
    ASSERT_TRUE(first);
    // Both files are compared as raw text, so even a moved last_updated in the index would be
    // caught.
    std::string index_before = read_file(f.snaps.metadata_path());
    std::string snap_before = read_file(first->path);
    // 10 -> 6 entries while the document stays above half its recorded size.
    EXPECT_FALSE(f.process(doc(6, 2000)));
    EXPECT_EQ(read_file(f.snaps.metadata_path()), index_before);
    EXPECT_EQ(read_file(first->path), snap_before);
}

// Here both measures fall below half: about 8.4 kB against 20.8 kB, and 4 entries against 10. The
// active snapshot is closed with its content kept, and a second one under a new id takes over.
TEST(CopilotWatcher, TruncationClosesTheSnapshotAndStartsANewSession) {
    Fixture f;
    auto first = f.process(doc(10, 2000));  // about 20 kB
    ASSERT_TRUE(first);
    // Guards the premise of the test: if doc() made smaller documents, the later size comparison
    // would no longer mean what the numbers say.
    ASSERT_GT(fs::file_size(f.file), 20000u);
    auto second = f.process(doc(4, 2000));  // about 8 kB, 4 < 10/2
    ASSERT_TRUE(second);
    EXPECT_NE(second->session_id, first->session_id);
    EXPECT_EQ(second->path, f.snaps.get_snapshot_path(second->session_id));
    EXPECT_EQ(korvel::test::read_lines(second->path).size(), 4u);
    EXPECT_EQ(korvel::test::read_lines(first->path).size(), 10u);  // the old copy stays

    auto meta = load_index(f.snaps);
    const auto& entry = meta.sessions["session_abc.json"];
    // An assertion, since the checks below index both snapshots. They are listed oldest first, so
    // the new one is appended behind the closed one.
    ASSERT_EQ(entry.snapshots.size(), 2u);
    EXPECT_EQ(entry.snapshots[0].status, SnapshotStatus::Closed);
    EXPECT_EQ(entry.snapshots[1].status, SnapshotStatus::Active);
    EXPECT_EQ(entry.active_snapshot_id, second->session_id);
    EXPECT_EQ(entry.snapshots[1].last_timeline_count, 4u);
    EXPECT_TRUE(has_log("INFO 🔄 Copilot session truncated, new snapshot: " + second->session_id));

    // Later growth goes to the new snapshot.
    auto third = f.process(doc(6, 2000));
    // Six entries are still fewer than the ten of the closed snapshot, but more than the four of
    // the active one. The comparison is with the active snapshot, so this counts as growth and is
    // published.
    ASSERT_TRUE(third);
    EXPECT_EQ(third->session_id, second->session_id);
}

// A session keeps its snapshot id, and with it its one row, whatever became
// of the snapshot index or folder while the program ran or between runs:
// the folders are made again and the id follows from the session.
TEST(CopilotWatcher, ASessionKeepsItsSnapshotWhateverBecameOfTheSnapshotFolder) {
    struct Case {
        const char* what;
        // When set, `before` becomes the second snapshot of the document, so the test then asks
        // for the id in use at the time of the loss, not the first id the session ever had.
        bool truncated_first;  // the session was started over once before
        std::function<void(const Fixture&)> lose;
        bool folder_made_again;
    } cases[] = {
        {"the index removed", false, [](const Fixture& f) { fs::remove(f.snaps.metadata_path()); }, false},
        {"the index removed after a truncation", true, [](const Fixture& f) { fs::remove(f.snaps.metadata_path()); },
         false},
        {"the snapshot folder removed", false,
         [](const Fixture& f) { fs::remove_all(f.snaps.snapshots_dir().parent_path()); }, true},
        {"~/.korvel removed", false, [](const Fixture& f) { fs::remove_all(f.home.path() / ".korvel"); }, true},
        {"the index put back from before the session", false,
         [](const Fixture& f) { write_file(f.snaps.metadata_path(), R"({"version":"1.0","sessions":{}})"); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f;
        // With truncated_first the document goes from 20 entries of 2000 bytes to 2 short ones,
        // far below half in size and count, so the next call is sure to start a second snapshot.
        auto before = f.process(doc(c.truncated_first ? 20 : 2, c.truncated_first ? 2000 : 10));
        if (c.truncated_first) before = f.process(doc(2));
        ASSERT_TRUE(before);
        c.lose(f);
        // Four entries are more than the two last recorded, so the document has grown in each case
        // and the lost index or folder is the only unusual thing about this call.
        auto after = f.process(doc(4));
        ASSERT_TRUE(after);
        EXPECT_EQ(after->session_id, before->session_id);
        EXPECT_EQ(after->path, before->path);
        EXPECT_EQ(korvel::test::read_lines(after->path).size(), 4u);
        EXPECT_EQ(load_index(f.snaps).sessions.at("session_abc.json").active_snapshot_id, before->session_id);
        // Compared with the flag rather than just expected, so the warning must also be absent
        // when only the index was lost and the folder stayed.
        EXPECT_EQ(has_log("WARN ⚠ Snapshot folder "), c.folder_made_again);
        if (c.folder_made_again) {
            struct stat st {};
            ASSERT_EQ(::stat(f.snaps.snapshots_dir().parent_path().c_str(), &st), 0);
            // The remade provider folder must be open to its owner alone, exactly 0700. For
            // ~/.korvel only the group and other bits are checked, so its owner bits are left
            // open.
            EXPECT_EQ(st.st_mode & 0777, 0700u);
            ASSERT_EQ(::stat((f.home.path() / ".korvel").c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0077, 0u);
        }
        // Another session has an id of its own.
        f.file = f.session_dir / "session_other.json";
        // File name and session id both differ from the first document, and f.file was redirected
        // because process() writes to it.
        auto other = f.process(doc(2, 10, "", "sess-2"));
        ASSERT_TRUE(other);
        EXPECT_NE(other->session_id, before->session_id);
    }
}

TEST(CopilotWatcher, RecordedSizeIsThatOfTheDocumentRead) {
    Fixture f;
    // Copilot starts the document over right after it was read: the index must
    // keep the size of the text parsed, or the next truncation goes unseen.
    const std::string long_doc = doc(10, 2000), short_doc = doc(3, 2000);
    // Puts the later, short text on disk while the long one is handed over as the text already
    // read, which replays the race without needing any timing.
    write_file(f.file, short_doc);
    auto first = process_copilot_document(f.snaps, f.file, long_doc, f.settings);
    ASSERT_TRUE(first && *first) << (first ? "" : first.error());
    auto meta = load_index(f.snaps);
    EXPECT_EQ(meta.sessions["session_abc.json"].snapshots.at(0).last_source_file_size, long_doc.size());

    // Reads the 3 entries from disk, about 6.3 kB. Against the recorded 20.8 kB that is a
    // truncation and gives a new id. Had the size on disk been recorded at the first call, 6.3 kB
    // would have been compared with itself, and no truncation would be seen.
    auto second = process_copilot_file(f.snaps, f.file, f.settings);
    ASSERT_TRUE(second && *second);
    EXPECT_NE((*second)->session_id, (*first)->session_id);
    EXPECT_EQ(korvel::test::read_lines((*first)->path).size(), 10u);
}

// A document rewritten between its two readings is not snapshotted from the
// second: the index and the snapshot stay as they were (the rewrite's own
// change brings it).
TEST(CopilotWatcher, ADocumentThatReadsOtherwiseTheSecondTimeIsNotSnapshotted) {
    // `was` goes through normally first, so there is an index and a snapshot to be left alone.
    // `now` is what the first reading gives in each case.
    const std::string was = doc(3, 10), now = doc(5, 10);
    struct Case {
        const char* what;
        std::string first, second;
    };
    // The last case has the same length and number of entries in both readings, as "sess-1" and
    // "sess-2" are equally long. Comparing sizes or counts wouldn't find it; the content has to be
    // compared.
    const Case cases[] = {
        {"grown", now, doc(6, 10)},
        {"cut short", now, now.substr(0, now.size() / 2)},
        {"begun again", now, doc(5, 10, "", "sess-2")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f;
        auto before = f.process(was);
        ASSERT_TRUE(before);
        const std::string index_before = read_file(f.snaps.metadata_path());
        const std::string snap_before = read_file(before->path);
        int readings = 0;
        // Each call begins a new reading from byte 0: the first gives c.first, later ones
        // c.second. The document in f.file stays at `was` and plays no part here.
        FromStart from_start = [&] {
            const std::string& text = readings++ == 0 ? c.first : c.second;
            // Each reader keeps its own position, which is why the lambda is mutable. It hands out
            // at most `cap` bytes, and once the text is used up the minimum is 0, which marks the
            // end.
            return ReadSome([&text, at = std::size_t{0}](char* buf, std::size_t cap) mutable -> Result<std::size_t> {
                const std::size_t n = std::min(cap, text.size() - at);
                std::copy_n(text.data() + at, n, buf);
                at += n;
                return n;
            });
        };
        auto r = process_copilot_text(f.snaps, f.file, from_start, f.settings);
        // This tests the result itself: a mismatch is an error, not a success holding nullopt as
        // for a document with nothing to publish.
        EXPECT_FALSE(r);
        // Shows that the error comes from comparing two readings, not from giving up after the
        // first or trying a third time.
        EXPECT_EQ(readings, 2);
        EXPECT_EQ(read_file(f.snaps.metadata_path()), index_before);
        EXPECT_EQ(read_file(before->path), snap_before);
    }
}

// The path in the first entry lies under the trusted folder ~/work, so the session belongs to
// project "work", the folder's last name. The selection is then applied to that name before
// anything is written.
TEST(CopilotWatcher, TrustedFolderGivesProjectAndCwdAndSelectionFilters) {
    Fixture f;
    const std::string work = (f.home.path() / "work").string();
    write_file(f.copilot_home / "config.json", R"({"trusted_folders":["~/work"]})");

    f.settings.projectSelection = "SELECTED";
    // SELECTED with an empty list selects no project; it doesn't mean all of them.
    f.settings.selectedProjects = {};
    EXPECT_FALSE(f.process(doc(2, 10, work + "/app/main.c")));
    EXPECT_EQ(log_messages(), std::vector<std::string>{"DEBUG ⏭️ Skipping project 'work' (not in selected projects)"});
    EXPECT_FALSE(fs::exists(f.snaps.metadata_path()));

    f.settings.selectedProjects = {"work"};
    auto ev = f.process(doc(2, 10, work + "/app/main.c"));
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->project_name, "work");
    // Every snapshot line must carry the cwd, though only entry 0 named a path, and with "~"
    // already expanded to the full home path.
    for (const auto& line : korvel::test::read_lines(ev->path))
        EXPECT_EQ(parse_json_strict(line)->at("cwd"), work) << line;

    // The default project is subject to the same selection.
    EXPECT_FALSE(f.process(doc(3)));
    EXPECT_TRUE(has_log("DEBUG ⏭️ Skipping project 'copilot-sessions' (not in selected projects)"));
}

// A config that can't be parsed costs the session its project name but not its snapshot; the
// failure is logged at debug level only.
TEST(CopilotWatcher, BrokenCopilotConfigFallsBackToTheDefaultProject) {
    Fixture f;
    write_file(f.copilot_home / "config.json", "{not json");
    auto ev = f.process(doc(1));
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->project_name, "copilot-sessions");
    auto logs = log_messages();
    ASSERT_FALSE(logs.empty());
    // Checks the oldest line by its beginning and its end, leaving out the parser's own wording in
    // the middle.
    EXPECT_EQ(logs[0].rfind("DEBUG Failed to load copilot config: Failed to parse copilot config: ", 0), 0u) << logs[0];
    EXPECT_NE(logs[0].find(", using default project name"), std::string::npos);
}

TEST(CopilotWatcher, UnreadableDocumentsAreErrorsAndWriteNothing) {
    Fixture f;
    // The null tool_calls is the part looked for: the error must name that field, so that whoever
    // reads the log can tell what in the document was refused.
    write_file(f.file, R"({"sessionId":"s","startTime":"t","chatMessages":[{"role":"a","tool_calls":null}],"timeline":[{}]})");
    auto r = process_copilot_file(f.snaps, f.file, f.settings);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("tool_calls"), std::string::npos);
    // A document that is gone is an error as well, not a quiet nullopt.
    EXPECT_FALSE(process_copilot_file(f.snaps, f.session_dir / "session_gone.json", f.settings));
    EXPECT_FALSE(fs::exists(f.snaps.metadata_path()));
}

// Covers settings for which create() must return an error instead of a watcher. Each case gets a
// home of its own, so settings saved by one can't reach the next.
TEST(CopilotWatcher, ConstructionChecks) {
    struct Case {
        const char* what;
        std::function<void(const TempHome&)> setup;
        std::function<std::string(const TempHome&)> want;
    };
    // ASSERT_TRUE needs a function returning void, which this lambda is. A failed save is reported
    // but returns only from the lambda.
    auto save = [](bool enabled, const std::string& home) {
        ProviderConfig c;
        c.enabled = enabled;
        c.homeDirectory = home;
        ASSERT_TRUE(config::save_provider_config("github-copilot", c));
    };
    const Case cases[] = {
        {"no settings", [](const TempHome&) {}, [](const TempHome&) { return "GitHub Copilot provider is not enabled"; }},
        {"disabled", [&](const TempHome&) { save(false, "~/.copilot"); },
         [](const TempHome&) { return "GitHub Copilot provider is not enabled"; }},
        // A missing home that names a place is waited for (tool_installed_later_test).
        {"relative home missing", [&](const TempHome&) { save(true, ".copilot"); },
         [](const TempHome&) { return std::string("GitHub Copilot home directory does not exist: .copilot"); }},
        {"empty home", [&](const TempHome&) { save(true, ""); },
         [](const TempHome&) { return std::string("GitHub Copilot home directory does not exist: "); }},
        {"malformed settings",
         [](const TempHome& h) { write_file(h.korvel() / "providers" / "github-copilot.json", "{"); },
         [](const TempHome&) { return std::string("Failed to load provider config: "); }},
    };
    for (const auto& c : cases) {
        TempHome home;
        c.setup(home);
        events::EventBus bus(16);
        auto w = CopilotWatcher::create({}, std::make_shared<upload_queue::UploadQueue>(), bus);
        ASSERT_FALSE(w) << c.what;
        // Compares only the beginning, because the malformed case ends in the parser's own
        // message.
        EXPECT_EQ(w.error().rfind(c.want(home), 0), 0u) << c.what << ": " << w.error();
        // The starting line comes first even when creation fails, so it is logged before the
        // settings are checked.
        EXPECT_EQ(log_messages().at(0), "INFO 🔍 Starting GitHub Copilot file monitoring") << c.what;
    }
}

TEST(CopilotWatcher, LiveWatcherPublishesTheSnapshotAsTheSession) {
    TempHome home;
    auto session_dir = home.path() / ".copilot" / "history-session-state";
    fs::create_directories(session_dir);
    ProviderConfig c;
    c.enabled = true;
    c.homeDirectory = "~/.copilot";
    ASSERT_TRUE(config::save_provider_config("github-copilot", c));

    events::EventBus bus(1024);
    // Subscribed before the watcher is made, so that no event of its start can be missed.
    auto rx = bus.subscribe();
    // Made as the app makes it: the index's times are then the app's clock, not the system's.
    using namespace std::chrono;
    // A clock that moves only when told makes the index times exact: this one stands at 03:04:05
    // on 2 January 2031 until it is advanced.
    auto clock = std::make_shared<test::ManualClock>(sys_days{year{2031} / 1 / 2} + 3h + 4min + 5s);
    auto w = find_provider("github-copilot")->make_watcher({"ignored"}, std::make_shared<upload_queue::UploadQueue>(),
                                                           bus, clock);
    ASSERT_TRUE(w) << w.error();
    auto snaps = SnapshotManager::create();
    ASSERT_TRUE(snaps) << snaps.error();
    // Loads the index anew at each call, so the checks before and after the rewrite see what is
    // stored at that moment.
    auto index_entry = [&] { return load_index(*snaps).sessions.at("session_x.json").snapshots.at(0); };
    EXPECT_TRUE((*w)->get_status().is_running);
    EXPECT_EQ((*w)->provider_id(), "github-copilot");

    std::vector<events::SessionEvent> got;
    // Moves everything waiting on the bus into `got` and stops at the first result that isn't a
    // session event, so it never blocks and can be called on each poll.
    auto drain = [&] {
        for (;;) {
            auto o = rx.try_recv();
            if (auto* ev = std::get_if<events::SessionEvent>(&o))
                got.push_back(*ev);
            else
                return;
        }
    };
    // Files that are not session documents are ignored.
    write_file(session_dir / "Session_x.json", doc(1));
    write_file(session_dir / ".session_x.json", doc(1));
    write_file(session_dir / "session_x.json.tmp", doc(1));
    write_file(session_dir / "session_x.json", doc(1));
    ASSERT_TRUE(wait_until([&] {
        drain();
        return !got.empty();
    }));
    const auto& first = std::get<events::SessionUpdated>(got[0].payload);
    // Copied because `first` refers into `got`, and a later drain may grow that vector and leave
    // the reference dangling.
    std::string id = first.session_id;
    EXPECT_EQ(got[0].provider, "github-copilot");
    EXPECT_EQ(first.project_name, "copilot-sessions");
    EXPECT_EQ(first.file_path, home.korvel() / "providers" / "copilot" / "snapshots" / (id + ".jsonl"));
    // The event can be seen before this line is logged, so the log is polled before its order is
    // examined.
    ASSERT_TRUE(wait_until([&] { return has_log("INFO 🆕 New Copilot session detected: " + id); }));
    auto logs = log_messages();
    // A missing line gives a position equal to the number of lines, so the comparison below also
    // fails if the "created" line isn't there.
    auto pos = [&](const std::string& m) { return std::find(logs.begin(), logs.end(), m) - logs.begin(); };
    EXPECT_LT(pos("INFO 🆕 New Copilot snapshot created: " + id), pos("INFO 🆕 New Copilot session detected: " + id));
    EXPECT_TRUE(has_log("INFO 📁 Monitoring GitHub Copilot sessions: " + session_dir.string()));
    EXPECT_TRUE(has_log("INFO 📂 Watching GitHub Copilot sessions: " + session_dir.string()));
    EXPECT_EQ(index_entry().created_at, "2031-01-02T03:04:05+00:00");
    EXPECT_EQ(index_entry().last_updated, "2031-01-02T03:04:05+00:00");

    // A rewrite that grows the snapshot by more than 1024 bytes: same id, "changed" line.
    clock->advance(1h);
    // Three entries of 800 bytes against one of 10 grow the snapshot by well over 1024 bytes. The
    // clock was advanced before the write, so last_updated moves by exactly one hour while
    // created_at stays.
    write_file(session_dir / "session_x.json", doc(3, 800));
    ASSERT_TRUE(wait_until([&] { return has_log("INFO 📝 Copilot session changed: " + id); }));
    EXPECT_EQ(index_entry().created_at, "2031-01-02T03:04:05+00:00");
    EXPECT_EQ(index_entry().last_updated, "2031-01-02T04:04:05+00:00");
    drain();
    for (const auto& ev : got) {
        const auto& p = std::get<events::SessionUpdated>(ev.payload);
        EXPECT_EQ(p.session_id, id);  // only the one document, always as its snapshot
    }
    EXPECT_EQ(std::get<events::SessionUpdated>(got.back().payload).file_size,
              fs::file_size(home.korvel() / "providers" / "copilot" / "snapshots" / (id + ".jsonl")));

    (*w)->stop();
    EXPECT_FALSE((*w)->get_status().is_running);
    // Destroys the watcher after it was already stopped. The stopping line then appears twice,
    // once for stop() and once for the destructor, which shows that stopping a second time does no
    // harm.
    w->reset();
    ASSERT_TRUE(wait_until([&] { return has_log("INFO 🛑 GitHub Copilot file monitoring stopped"); }));
    auto stops = log_messages();
    EXPECT_EQ(std::count(stops.begin(), stops.end(), "INFO 🛑 Stopping GitHub Copilot file monitoring"), 2);
}

// A document caught mid-write is reported at each of its changes: one line
// for each size it fails at, not one per change, and again when it breaks
// after a good reading.
TEST(CopilotWatcher, ABrokenDocumentIsSaidOncePerSize) {
    TempHome home;
    auto session_dir = home.path() / ".copilot" / "history-session-state";
    fs::create_directories(session_dir);
    ProviderConfig c;
    c.enabled = true;
    c.homeDirectory = "~/.copilot";
    ASSERT_TRUE(config::save_provider_config("github-copilot", c));
    events::EventBus bus(1024);
    auto rx = bus.subscribe();
    auto w = find_provider("github-copilot")
                 ->make_watcher({}, std::make_shared<upload_queue::UploadQueue>(), bus, nullptr);
    ASSERT_TRUE(w) << w.error();

    const fs::path broken = session_dir / "session_cut.json";
    // Counts the error lines for this one path, with any reason after the colon, so the parser's
    // wording doesn't matter.
    auto failures = [&] {
        std::size_t n = 0;
        for (const auto& m : log_messages())
            n += m.rfind("ERROR Failed to process copilot file " + broken.string() + ": ", 0) == 0 ? 1 : 0;
        return n;
    };
    // Put in place whole, so that no report sees another size.
    auto replace = [&](const fs::path& p, const std::string& text) {
        // The name ".next" isn't that of a session document, so the text is ignored until the
        // rename, which within one folder swaps the file in a single step.
        write_file(session_dir / ".next", text);
        fs::rename(session_dir / ".next", p);
    };
    // Once a later document is published, every report before it was handled.
    auto settle = [&](const std::string& name) {
        // Each call uses a new file name, so the document is new to the watcher and sure to be
        // published.
        write_file(session_dir / name, doc(1));
        ASSERT_TRUE(wait_until([&] { return std::holds_alternative<events::SessionEvent>(rx.try_recv()); }));
    };
    const std::string cut = R"({"sessionId":"s","startTime":"t","timeline":[{"ty)";
    for (int i = 0; i < 8; ++i) replace(broken, cut);
    settle("session_a.json");
    // Eight replacements of the same length give one line.
    EXPECT_EQ(failures(), 1u);

    // Two more characters leave the document just as broken but change its size, so one further
    // line is due and four changes don't make four.
    const std::string longer = cut + "pe";
    for (int i = 0; i < 4; ++i) replace(broken, longer);
    settle("session_b.json");
    EXPECT_EQ(failures(), 2u);

    auto snaps = SnapshotManager::create();
    ASSERT_TRUE(snaps) << snaps.error();
    replace(broken, doc(1));
    // Waits until the good version is in the index; without this the next replacement could come
    // before it was ever read, and the reset tested below wouldn't happen.
    ASSERT_TRUE(wait_until([&] { return load_index(*snaps).sessions.count("session_cut.json") == 1; }));
    replace(broken, longer);
    // `longer` has the size of the last failure, yet it must be reported again: the good reading
    // in between makes the watcher forget that size.
    ASSERT_TRUE(wait_until([&] { return failures() == 3u; }));
}

// The snapshots removed while the watcher runs come back by themselves,
// without a change of the documents: each under its old id and path with its
// old content, so its row keeps pointing at a readable file of its size.
TEST(CopilotWatcher, LostSnapshotsAreMadeAgainWithoutAChangeOfTheDocuments) {
    struct Case {
        const char* what;
        std::function<void(const SnapshotManager&)> lose;
        bool folder_gone;
    };
    // Gone at once: a look halfway through a removal would see two losses.
    auto remove_at_once = [](const fs::path& p) {
        // Two levels up is outside the folder being lost in both uses: snapshots/ moves to
        // providers/removed, and the copilot folder to ~/.korvel/removed. The rename makes it
        // vanish in one step, and the slow deletion then happens elsewhere.
        const fs::path aside = p.parent_path().parent_path() / "removed";
        fs::rename(p, aside);
        fs::remove_all(aside);
    };
    const Case cases[] = {
        {"~/.korvel/providers/copilot removed",
         [&](const SnapshotManager& s) { remove_at_once(s.snapshots_dir().parent_path()); }, true},
        {"only snapshots/ removed", [&](const SnapshotManager& s) { remove_at_once(s.snapshots_dir()); }, true},
        {"only metadata.json removed", [](const SnapshotManager& s) { fs::remove(s.metadata_path()); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempHome home;
        auto session_dir = home.path() / ".copilot" / "history-session-state";
        fs::create_directories(session_dir);
        ProviderConfig cfg;
        cfg.enabled = true;
        cfg.homeDirectory = "~/.copilot";
        ASSERT_TRUE(config::save_provider_config("github-copilot", cfg));
        events::EventBus bus(1024);
        auto rx = bus.subscribe();
        auto w = find_provider("github-copilot")
                     ->make_watcher({}, std::make_shared<upload_queue::UploadQueue>(), bus, nullptr);
        ASSERT_TRUE(w) << w.error();
        auto snaps = SnapshotManager::create();
        ASSERT_TRUE(snaps) << snaps.error();

        std::vector<events::SessionUpdated> got;
        auto drain = [&] {
            for (;;) {
                auto o = rx.try_recv();
                auto* ev = std::get_if<events::SessionEvent>(&o);
                if (!ev) return;
                got.push_back(std::get<events::SessionUpdated>(ev->payload));
            }
        };
        // The latest event of each session since `from`.
        auto latest = [&](std::size_t from) {
            // Later events replace earlier ones for the same id. Starting at `from` lets a caller
            // ignore those from before a given moment.
            std::map<std::string, events::SessionUpdated> out;
            for (std::size_t i = from; i < got.size(); ++i) out.insert_or_assign(got[i].session_id, got[i]);
            return out;
        };
        // Read as it is on disk: a load would make the index again itself.
        auto index_on_disk = [&]() -> std::optional<Metadata> {
            // An index that is absent or can't be parsed gives nullopt, which the polls below take
            // as not ready yet.
            if (!fs::exists(snaps->metadata_path())) return std::nullopt;
            auto m = parse_metadata(read_file(snaps->metadata_path()));
            return m ? std::optional<Metadata>(std::move(*m)) : std::nullopt;
        };

        // Three different session ids give three snapshots, with sizes far enough apart that
        // content restored under the wrong id would show.
        const std::map<std::string, std::string> docs = {
            {"session_a.json", doc(2, 10, "", "sess-a")},
            {"session_b.json", doc(5, 300, "", "sess-b")},
            {"session_c.json", doc(1, 10, "", "sess-c")},
        };
        // Put in place whole: a document read half-written would be an error.
        for (const auto& [name, text] : docs) {
            write_file(session_dir / ".next", text);
            fs::rename(session_dir / ".next", session_dir / name);
        }
        struct Recorded {
            std::string id;
            fs::path path;
            std::string content;
        };
        std::map<std::string, Recorded> recorded;  // document -> its snapshot as published
        // Waits for a settled state: an event and an index entry for each document, and each file
        // as large as its latest event says. `recorded` is cleared on each try because a failed
        // one may have filled it in part.
        ASSERT_TRUE(wait_until([&] {
            drain();
            auto by_id = latest(0);
            auto index = index_on_disk();
            if (by_id.size() != docs.size() || !index || index->sessions.size() != docs.size()) return false;
            recorded.clear();
            for (const auto& [name, entry] : index->sessions) {
                auto it = by_id.find(entry.active_snapshot_id);
                if (it == by_id.end()) return false;
                std::string content = read_file(it->second.file_path);
                if (content.size() != it->second.file_size) return false;
                recorded[name] = {it->first, it->second.file_path, content};
            }
            return true;
        }));

        // Events before this index belong to the first snapshots. Only later ones may count as
        // proof that a snapshot was made again.
        const std::size_t before = got.size();
        c.lose(*snaps);
        // No document is touched after the loss, so the watcher has to notice it unprompted; hence
        // the limit of a full minute.
        const bool back = wait_until(
            [&] {
                drain();
                auto again = latest(before);
                auto index = index_on_disk();
                if (!index) return false;
                for (const auto& [name, r] : recorded) {
                    auto ev = again.find(r.id);
                    auto entry = index->sessions.find(name);
                    if (ev == again.end() || entry == index->sessions.end()) return false;
                    // All four must agree in the same poll: the old id is active, and the new
                    // event gives the old path and size for a file that has its old content.
                    if (entry->second.active_snapshot_id != r.id || ev->second.file_path != r.path ||
                        ev->second.file_size != r.content.size() || read_file(r.path) != r.content)
                        return false;
                }
                return true;
            },
            std::chrono::seconds(60));
        EXPECT_TRUE(back);
        // A failed case skips its remaining checks, which would only repeat the failure, but lets
        // the other cases run.
        if (!back) continue;
        // No session got a second id, so no second row.
        for (const auto& ev : got)
            EXPECT_TRUE(std::any_of(recorded.begin(), recorded.end(),
                                    [&](const auto& r) { return r.second.id == ev.session_id; }))
                << ev.session_id;
        // The cause said once, not once per document.
        auto logs = log_messages();
        auto count = [&](const std::string& prefix) {
            return std::count_if(logs.begin(), logs.end(),
                                 [&](const std::string& m) { return m.rfind(prefix, 0) == 0; });
        };
        EXPECT_EQ(count("WARN ⚠ Copilot snapshots lost ("), 1);
        // Losing only metadata.json leaves the folder in place, so the folder warning must then be
        // absent.
        EXPECT_EQ(count("WARN ⚠ Snapshot folder "), c.folder_gone ? 1 : 0);
        // The recovery must also not log an error for files it found missing along the way.
        EXPECT_EQ(count("ERROR "), 0);
    }
}
