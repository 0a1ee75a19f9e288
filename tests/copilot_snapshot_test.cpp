/*
 * Checks the store that keeps Copilot sessions as snapshot files plus one index. An index
 * transaction loads the metadata under a lock, changes it in memory and passes the lock on to the
 * save, which replaces the file by rename; dropping the handle abandons the change. Around that,
 * the tests cover the form of index and snapshot lines, recovery from a malformed index, signs
 * that a document was started over, and the ids that become file names. Each manager is created
 * after its TempHome, because its paths lie below that home.
 */
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>
#include <regex>
#include <set>
#include <thread>

#include "logging.hpp"
#include "providers/github_copilot/snapshot.hpp"
#include "test_support.hpp"
#include "log_entry.hpp"

using namespace korvel;
using namespace korvel::providers::github_copilot;
using korvel::test::read_file;
using korvel::test::TempHome;
namespace fs = std::filesystem;
using korvel::test::write_file;

namespace {

// Throws where a test would assert, since a fatal assertion needs a void function. The test
// framework reports the exception as a failure.
SnapshotManager make_manager() {
    auto m = SnapshotManager::create();
    if (!m) throw std::runtime_error(m.error());
    return std::move(m).value();
}

// Goes through the real parser, so timestamps are already separated from the other members, as
// they are for a document read from disk.
std::vector<TimelineEntry> timeline(const std::string& entries_json) {
    auto s = parse_session(R"({"sessionId":"s","startTime":"t","chatMessages":[],"timeline":)" + entries_json + "}");
    if (!s) throw std::runtime_error(s.error());
    return s->timeline;
}

// One session with a single active snapshot, whose recorded count and size the caller chooses.
SessionEntry entry_with_active(std::uint64_t count, std::uint64_t size) {
    SessionEntry e;
    e.source_file = "session_a.json";
    e.add_snapshot("11111111-2222-4333-8444-555555555555", count, size, "2026-12-01T09:00:00Z");
    return e;
}

// Whether this process is blocked waiting for a flock (a "->" line in /proc/locks).
bool this_process_waits_for_flock() {
    // The spaces on both sides keep process 12 from matching a line about process 123.
    const std::string pid = " " + std::to_string(::getpid()) + " ";
    for (const auto& line : korvel::test::read_lines("/proc/locks"))
        if (line.find("->") != std::string::npos && line.find("FLOCK") != std::string::npos &&
            line.find(pid) != std::string::npos)
            return true;
    return false;
}

}  // namespace

TEST(CopilotSnapshot, ManagerLaysOutTheCopilotDirectoryPrivately) {
    TempHome home;
    auto m = make_manager();
    auto dir = home.korvel() / "providers" / "copilot";
    EXPECT_TRUE(fs::is_directory(dir / "snapshots"));
    EXPECT_EQ(m.metadata_path(), dir / "metadata.json");
    struct stat st;
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    // Only the owner may enter: the permission bits are compared in full, so additional rights for
    // group or others fail the test.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(m.get_snapshot_path("ab"), dir / "snapshots" / "ab.jsonl");
    EXPECT_FALSE(fs::exists(m.metadata_path()));  // nothing written until a load
}

TEST(CopilotSnapshot, MissingOrEmptyIndexLoadsAsNewAndSavesInIndentedForm) {
    TempHome home;
    auto m = make_manager();
    {
        auto l = m.load_metadata_locked();
        ASSERT_TRUE(l) << l.error();
        EXPECT_EQ(l->metadata.version, "1.0");
        EXPECT_TRUE(l->metadata.sessions.empty());
        ASSERT_TRUE(fs::exists(m.metadata_path()));
        // Loading creates the index file, but with no content. An empty file therefore has to load
        // as a new index, just like a missing one.
        EXPECT_EQ(fs::file_size(m.metadata_path()), 0u);
        // The lock moves into the save together with the metadata, so the index stays locked from
        // the load until it has been replaced.
        ASSERT_TRUE(m.save_metadata_atomic(l->metadata, std::move(l->lock)));
    }
    // The saved form is exact: two spaces of indentation, members in a fixed order and no newline
    // at the end.
    EXPECT_EQ(read_file(m.metadata_path()), "{\n  \"version\": \"1.0\",\n  \"sessions\": {}\n}");
    EXPECT_FALSE(fs::exists(m.metadata_path().parent_path() / "metadata.tmp"));
}

TEST(CopilotSnapshot, IndexRoundTripsAndDropsUnknownKeys) {
    TempHome home;
    auto m = make_manager();
    // The first id is in upper case and the second has no hyphens, and both must come back in the
    // normal spelling. The active id matches the second snapshot only once that is normalized. The
    // version `0.9` is kept as found, while `extra`, `note` and `x` are unknown and disappear on
    // saving.
    write_file(m.metadata_path(), R"({
  "version": "0.9", "extra": true,
  "sessions": {
    "session_a.json": {
      "source_file": "session_a.json", "source_session_id": "sid", "source_start_time": "st", "note": 1,
      "snapshots": [
        {"snapshot_id": "AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE", "created_at": "c", "last_updated": "u",
         "last_timeline_count": 3, "last_source_file_size": 120, "status": "closed", "x": null},
        {"snapshot_id": "11111111222243338444555555555555", "created_at": "c2", "last_updated": "u2",
         "last_timeline_count": 4, "last_source_file_size": 130, "status": "active"}
      ],
      "active_snapshot_id": "11111111-2222-4333-8444-555555555555"
    }
  }
})");
    auto l = m.load_metadata_locked();
    ASSERT_TRUE(l) << l.error();
    ASSERT_TRUE(m.save_metadata_atomic(l->metadata, std::move(l->lock)));
    const char* want = R"({
  "version": "0.9",
  "sessions": {
    "session_a.json": {
      "source_file": "session_a.json",
      "source_session_id": "sid",
      "source_start_time": "st",
      "snapshots": [
        {
          "snapshot_id": "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee",
          "created_at": "c",
          "last_updated": "u",
          "last_timeline_count": 3,
          "last_source_file_size": 120,
          "status": "closed"
        },
        {
          "snapshot_id": "11111111-2222-4333-8444-555555555555",
          "created_at": "c2",
          "last_updated": "u2",
          "last_timeline_count": 4,
          "last_source_file_size": 130,
          "status": "active"
        }
      ],
      "active_snapshot_id": "11111111-2222-4333-8444-555555555555"
    }
  }
})";
    EXPECT_EQ(read_file(m.metadata_path()), want);
}

TEST(CopilotSnapshot, MalformedIndexIsMovedAsideAndAFreshOneStarted) {
    // A valid session entry to compare with the spoiled ones. It has no snapshots although it
    // names an active one, which the parser accepts.
    const std::string good_entry =
        R"({"source_file":"f","source_session_id":"s","source_start_time":"t","snapshots":[],"active_snapshot_id":"11111111-2222-4333-8444-555555555555"})";
    struct Case {
        const char* what;
        std::string text;
    };
    // The ids and numbers are spoiled as well as the syntax. An id such as `../../x` has to be
    // refused because ids are turned into snapshot file names, and counts and sizes must be whole
    // numbers that are not negative.
    const Case cases[] = {
        {"not JSON", "{\"version\": "},
        {"missing sessions", R"({"version":"1.0"})"},
        {"repeated key", R"({"version":"1.0","version":"1.0","sessions":{}})"},
        {"bad id", R"({"version":"1.0","sessions":{"f":{"source_file":"f","source_session_id":"s","source_start_time":"t","snapshots":[],"active_snapshot_id":"../../x"}}})"},
        {"bad status", R"({"version":"1.0","sessions":{"f":{"source_file":"f","source_session_id":"s","source_start_time":"t","snapshots":[{"snapshot_id":"11111111-2222-4333-8444-555555555555","created_at":"c","last_updated":"u","last_timeline_count":1,"last_source_file_size":1,"status":"open"}],"active_snapshot_id":"11111111-2222-4333-8444-555555555555"}}})"},
        {"negative count", R"({"version":"1.0","sessions":{"f":{"source_file":"f","source_session_id":"s","source_start_time":"t","snapshots":[{"snapshot_id":"11111111-2222-4333-8444-555555555555","created_at":"c","last_updated":"u","last_timeline_count":-1,"last_source_file_size":1,"status":"active"}],"active_snapshot_id":"11111111-2222-4333-8444-555555555555"}}})"},
        {"fractional size", R"({"version":"1.0","sessions":{"f":{"source_file":"f","source_session_id":"s","source_start_time":"t","snapshots":[{"snapshot_id":"11111111-2222-4333-8444-555555555555","created_at":"c","last_updated":"u","last_timeline_count":1,"last_source_file_size":1.5,"status":"active"}],"active_snapshot_id":"11111111-2222-4333-8444-555555555555"}}})"},
    };
    // Shows that the shared shape of the entries is acceptable, so the refusals below come from
    // the one spoiled value.
    ASSERT_TRUE(parse_metadata(R"({"version":"1.0","sessions":{"f":)" + good_entry + "}}"));
    for (const auto& c : cases) {
        // A new home for each case lets the counts of files set aside and of log lines both be
        // exactly one.
        TempHome home;
        auto m = make_manager();
        write_file(m.metadata_path(), c.text);
        auto l = m.load_metadata_locked();
        // The load still succeeds: a damaged index costs its sessions but does not block the
        // provider.
        ASSERT_TRUE(l) << c.what << ": " << l.error();
        EXPECT_TRUE(l->metadata.sessions.empty()) << c.what;
        EXPECT_EQ(l->metadata.version, "1.0");
        // The lock is given up without a save, so what is found on disk below was done by the load
        // alone.
        l->lock.close();

        std::vector<fs::path> aside;
        for (const auto& e : fs::directory_iterator(m.metadata_path().parent_path()))
            if (e.path().filename().string().rfind("metadata.json.malformed-", 0) == 0) aside.push_back(e.path());
        ASSERT_EQ(aside.size(), 1u) << c.what;
        // The damaged text is kept byte for byte, and the index in its place is empty until the
        // next save.
        EXPECT_EQ(read_file(aside[0]), c.text) << c.what;
        EXPECT_EQ(fs::file_size(m.metadata_path()), 0u) << c.what;

        auto logs = logging::read_provider_logs("github-copilot", std::nullopt);
        ASSERT_TRUE(logs) << logs.error();
        ASSERT_EQ(logs->size(), 1u) << c.what;
        EXPECT_EQ((*logs)[0].level, "ERROR");
        // The log line names the file that was set aside, so that it can be found again.
        EXPECT_NE((*logs)[0].message.find(aside[0].filename().string()), std::string::npos) << (*logs)[0].message;
    }
}

TEST(CopilotSnapshot, SnapshotLinesAreCompactSortedAndCarryTheGivenCwd) {
    TempHome home;
    auto m = make_manager();
    // Three kinds of entry: with a timestamp, with a null one, and with a cwd of its own. The null
    // timestamp is left out of the line, and the given cwd fills in only where an entry has none,
    // so `/own` stays. Keys are sorted inside arrays as well.
    auto tl = timeline(R"([
        {"type":"user","timestamp":"2026-01-01T00:00:00Z","z":{"y":1,"x":[{"b":1,"a":2}]}},
        {"timestamp":null,"type":"x"},
        {"type":"y","cwd":"/own"}
    ])");
    auto p = m.create_snapshot_file("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee", tl, std::string("/given"));
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(*p, m.get_snapshot_path("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee"));
    EXPECT_EQ(read_file(*p),
              "{\"cwd\":\"/given\",\"timestamp\":\"2026-01-01T00:00:00Z\",\"type\":\"user\",\"z\":{\"x\":[{\"a\":2,\"b\":1}],\"y\":1}}\n"
              "{\"cwd\":\"/given\",\"type\":\"x\"}\n"
              "{\"cwd\":\"/own\",\"type\":\"y\"}\n");

    // Rewriting replaces the whole content; no cwd given means none added.
    auto again = m.create_snapshot_file("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee", {tl[1]}, std::nullopt);
    ASSERT_TRUE(again);
    EXPECT_EQ(read_file(*again), "{\"type\":\"x\"}\n");

    // A snapshot without entries is a file of zero bytes, without even a newline.
    auto empty = m.create_snapshot_file("bbbbbbbb-bbbb-4ccc-8ddd-eeeeeeeeeeee", {}, std::string("/given"));
    ASSERT_TRUE(empty);
    EXPECT_EQ(fs::file_size(*empty), 0u);
    // Only the snapshots themselves are left in the directory: no temporary files.
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(m.snapshots_dir())) ++n;
    // Three writes went to two ids, so two files remain.
    EXPECT_EQ(n, 2u);
}

TEST(CopilotSnapshot, TruncationNeedsTwoOfTheThreeSignals) {
    TempHome home;
    auto m = make_manager();
    struct Case {
        std::uint64_t rec_count, rec_size, count, size;
        bool want;
    };
    // As the rows show, the count signal needs fewer than half the recorded entries, the size
    // signal less than half of a recorded size above 10000, and the empty signal a count of 0
    // where something was recorded. Halves are rounded down: for 10001 the limit is 5000, so 4999
    // counts and 5000 does not. With 4 of 10 entries, 4999 bytes make the second signal and the
    // document counts as started over.
    const Case cases[] = {
        {10, 20000, 4, 9999, true},    // size and count
        {10, 20000, 5, 9999, false},   // size only
        {10, 20000, 0, 20000, true},   // count and empty
        {10, 20000, 4, 10000, false},  // count only: 10000 is not below half
        {10, 10000, 0, 0, true},       // count and empty; size never counts at 10000
        {10, 10000, 4, 0, false},      // count only
        {10, 10001, 4, 4999, true},    // 10001 counts for the size signal
        {10, 10001, 4, 5000, false},   // not below half (rounded down)
        {1, 20000, 0, 20000, false},   // a recorded count of 1 never gives the count signal
        {0, 20000, 0, 0, false},       // nothing recorded
    };
    for (const auto& c : cases) {
        auto e = entry_with_active(c.rec_count, c.rec_size);
        // The printed numbers identify the row, since the rows have no names.
        EXPECT_EQ(m.is_truncated(e, c.count, c.size), c.want)
            << c.rec_count << "/" << c.rec_size << " -> " << c.count << "/" << c.size;
    }
    auto e = entry_with_active(10, 20000);
    // When the active id names no snapshot there is nothing to compare with, so even an empty
    // document is not reported as truncated.
    e.active_snapshot_id = "99999999-2222-4333-8444-555555555555";
    EXPECT_FALSE(m.is_truncated(e, 0, 0));
}

TEST(CopilotSnapshot, ActiveSnapshotOperations) {
    SessionEntry e = entry_with_active(3, 300);
    auto a = e.get_active_snapshot_mut();
    ASSERT_TRUE(a);
    EXPECT_EQ((*a)->status, SnapshotStatus::Active);
    // A new snapshot has a single time for both fields, the one passed in.
    EXPECT_EQ((*a)->created_at, (*a)->last_updated);
    ASSERT_TRUE(e.close_active_snapshot());
    EXPECT_EQ(e.snapshots[0].status, SnapshotStatus::Closed);
    // Closing changes the status only. The active id goes on naming the closed snapshot until
    // another one is added.
    EXPECT_EQ(e.active_snapshot_id, e.snapshots[0].snapshot_id);
    // Adding appends at the end and moves the active id to the new snapshot. The earlier one was
    // closed before, as a separate step.
    e.add_snapshot("22222222-2222-4333-8444-555555555555", 1, 10, "2026-12-01T10:00:00Z");
    ASSERT_EQ(e.snapshots.size(), 2u);
    EXPECT_EQ(e.active_snapshot_id, "22222222-2222-4333-8444-555555555555");
    EXPECT_EQ(e.snapshots[1].status, SnapshotStatus::Active);
    EXPECT_EQ(e.snapshots[1].created_at, "2026-12-01T10:00:00Z");
    EXPECT_EQ(e.snapshots[1].last_updated, "2026-12-01T10:00:00Z");

    // Both operations look the snapshot up by id, so an id without a match gives the same error
    // from each.
    e.active_snapshot_id = "33333333-2222-4333-8444-555555555555";
    EXPECT_EQ(e.get_active_snapshot_mut().error(), "Active snapshot not found");
    EXPECT_EQ(e.close_active_snapshot().error(), "Active snapshot not found");
}

TEST(CopilotSnapshot, GetOrCreateSessionKeysByFileNameAndWritesOnlyOnce) {
    TempHome home;
    auto m = make_manager();
    auto doc = home.path() / "one" / "session_a.json";
    // Ten bytes on disk, which is the source size the new snapshot is expected to record.
    write_file(doc, "0123456789");
    auto tl = timeline(R"([{"a":1},{"b":2}])");
    Metadata meta;
    // Creates the snapshot file and adds the session to `meta` in memory. No index is saved in
    // this test.
    auto id = m.get_or_create_session(meta, doc, "sid-1", "start-1", tl, std::string("/w"));
    ASSERT_TRUE(id) << id.error();
    ASSERT_TRUE(normalize_uuid(*id));
    EXPECT_EQ(*normalize_uuid(*id), *id);
    // Two groups of 8 and 4 digits and two hyphens precede this position, which makes it the
    // version digit.
    EXPECT_EQ((*id)[14], '4');  // version 4
    ASSERT_EQ(meta.sessions.count("session_a.json"), 1u);
    const auto& entry = meta.sessions["session_a.json"];
    EXPECT_EQ(entry.source_file, "session_a.json");
    EXPECT_EQ(entry.source_session_id, "sid-1");
    EXPECT_EQ(entry.source_start_time, "start-1");
    ASSERT_EQ(entry.snapshots.size(), 1u);
    EXPECT_EQ(entry.snapshots[0].last_timeline_count, 2u);
    EXPECT_EQ(entry.snapshots[0].last_source_file_size, 10u);
    EXPECT_EQ(read_file(m.get_snapshot_path(*id)), "{\"a\":1,\"cwd\":\"/w\"}\n{\"b\":2,\"cwd\":\"/w\"}\n");

    // Same file name elsewhere, grown: the existing id, nothing rewritten.
    auto other = home.path() / "two" / "session_a.json";
    write_file(other, std::string(5000, 'x'));
    // Only the file name counts. The new session id, the empty timeline and the 5000 bytes are all
    // ignored for a known session: the recorded size stays 10 and the two lines remain.
    auto again = m.get_or_create_session(meta, other, "sid-2", "start-2", timeline("[]"), std::nullopt);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *id);
    EXPECT_EQ(meta.sessions.size(), 1u);
    EXPECT_EQ(meta.sessions["session_a.json"].snapshots[0].last_source_file_size, 10u);
    EXPECT_EQ(read_file(m.get_snapshot_path(*id)), "{\"a\":1,\"cwd\":\"/w\"}\n{\"b\":2,\"cwd\":\"/w\"}\n");

    // The byte 0xff never occurs in UTF-8, so this name could not be a key in the JSON index. The
    // name is judged before the file is looked for, as no such file exists here.
    EXPECT_EQ(m.get_or_create_session(meta, home.path() / std::string("session_\xff.json"), "s", "t", tl, std::nullopt)
                  .error(),
              "Invalid filename");
    EXPECT_FALSE(m.get_or_create_session(meta, home.path() / "session_missing.json", "s", "t", tl, std::nullopt));
    // Neither refused call left a half-made session behind.
    EXPECT_EQ(meta.sessions.size(), 1u);
}

TEST(CopilotSnapshot, UuidSpellings) {
    const std::string want = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
    // Upper case, missing hyphens, braces and the URN prefix are all brought to one spelling, so
    // that the same id always leads to the same file name.
    for (const char* ok : {"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee", "AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE",
                           "aaaaaaaabbbb4ccc8dddeeeeeeeeeeee", "{aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee}",
                           "urn:uuid:aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee"})
        EXPECT_EQ(normalize_uuid(ok), want) << ok;
    // Covers a digit outside the hexadecimal range, a wrong separator, a missing digit and a path
    // posing as an id.
    for (const char* bad : {"", "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeeg", "aaaaaaaa-bbbb-4ccc-8ddd_eeeeeeeeeeee",
                            "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeee", "../../../../etc/passwd-aaaaaaaaaaaaaaa"})
        EXPECT_FALSE(normalize_uuid(bad)) << bad;
    // New ids: version 4, RFC 4122 variant, lower-case and hyphenated, never repeated.
    const std::regex v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> made;
    for (int i = 0; i < 256; ++i) {
        auto id = new_uuid_v4();
        EXPECT_TRUE(std::regex_match(id, v4)) << id;
        // New ids are already in the normal spelling, so comparing them with ids read from the
        // index needs no conversion.
        EXPECT_EQ(normalize_uuid(id), id);
        made.insert(id);
    }
    // A set drops repeats, so its size equals the number of rounds only if every id was different.
    EXPECT_EQ(made.size(), 256u);
}

TEST(CopilotSnapshot, ALockWaiterSeesTheIndexSavedWhileItWaited) {
    TempHome home;
    auto m = make_manager();
    auto first = m.load_metadata_locked();
    ASSERT_TRUE(first) << first.error();

    // A second load in the same process blocks like one in another process, because a flock
    // belongs to the opened file and not to the process. An error is thrown so that it surfaces in
    // `get`.
    auto second = std::async(std::launch::async, [&] {
        auto l = m.load_metadata_locked();
        if (!l) throw std::runtime_error(l.error());
        return l->metadata.sessions.size();
    });
    // The second transaction is blocked on the lock before the first saves.
    ASSERT_TRUE(korvel::test::wait_until(this_process_waits_for_flock));
    // Waiting zero seconds only looks: the other load must not have finished while the lock is
    // held.
    EXPECT_EQ(second.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    first->metadata.sessions["session_x.json"] = entry_with_active(1, 1);
    ASSERT_TRUE(m.save_metadata_atomic(first->metadata, std::move(first->lock)));
    // The save replaced the file by rename; the waiter must read the new one.
    ASSERT_EQ(second.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    // One session means that the waiter read the index after it got the lock. Content read before,
    // or from the file that was renamed over, would give 0.
    EXPECT_EQ(second.get(), 1u);
}

TEST(CopilotSnapshot, AbandonedTransactionKeepsTheIndexAndReleasesTheLock) {
    TempHome home;
    auto m = make_manager();
    {
        auto l = m.load_metadata_locked();
        ASSERT_TRUE(l);
        // Saves an index with one session first, so that the abandoned change has something to
        // lose.
        l->metadata.sessions["session_x.json"] = entry_with_active(1, 1);
        ASSERT_TRUE(m.save_metadata_atomic(l->metadata, std::move(l->lock)));
    }
    std::string saved = read_file(m.metadata_path());
    {
        auto l = m.load_metadata_locked();
        ASSERT_TRUE(l);
        // The change exists only in memory. Leaving the block destroys the handle, which releases
        // the lock and writes nothing.
        l->metadata.sessions.clear();
        // dropped without saving
    }
    auto l = m.load_metadata_locked();  // would hang if the lock had outlived the handle
    ASSERT_TRUE(l);
    // The session is back, and the file is unchanged to the byte.
    EXPECT_EQ(l->metadata.sessions.size(), 1u);
    EXPECT_EQ(read_file(m.metadata_path()), saved);
}
