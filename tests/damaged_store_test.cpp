// The session database as found at start: a damaged one is kept aside and
// a new one records again; a newer version's one is left byte for byte.

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "database/store.hpp"
#include "database/store_file.hpp"
#include "store_test_util.hpp"
#include "test_support.hpp"
#include "watcher_test_util.hpp"

using namespace korvel;
using namespace korvel::test;

namespace {

// Runs a batch of statements over its own connection, opened and closed here, so no handle
// outlives the call. A failed ASSERT leaves only this helper, not its caller: the calling test
// goes on but is marked failed.
void sql(const fs::path& file, const std::string& text) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    char* msg = nullptr;
    int rc = sqlite3_exec(db, text.c_str(), nullptr, nullptr, &msg);
    // Copied out first, because sqlite3_free releases the text. The close also comes before the
    // final ASSERT, which returns at once and would otherwise leave the connection open when a
    // statement fails.
    std::string why = msg ? msg : "";
    sqlite3_free(msg);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << why;
}

// A migrated store holding a few hundred rows, closed: one file in WAL
// mode, as the program leaves it.
void make_store(const fs::path& file) {
    {
        // The inner scope closes the store before rows are added, so sql() below holds the last
        // connection to the file.
        database::Store s;
        ASSERT_TRUE(s.open(file));
    }
    // One transaction for all 300 inserts. The 200-character paths alone come to some 60,000
    // bytes, so the table spans many pages. Each row has its own id and session_id ('r0' with
    // 'old-0', up to 'r299' with 'old-299'), and the shared project name 'old' lets tests tell
    // these rows from later ones.
    std::string inserts = "BEGIN;";
    for (int i = 0; i < 300; ++i)
        inserts += "INSERT INTO agent_sessions (id, provider, project_name, session_id, file_name, file_path, "
                   "file_size, created_at, uploaded_at) VALUES ('r" + std::to_string(i) +
                   "', 'claude-code', 'old', 'old-" + std::to_string(i) + "', 'f', '/old/" + std::string(200, 'x') +
                   "', 1, 0, 0);";
    sql(file, inserts + "COMMIT;");
    // SQLite folds the log into the file and deletes it when the last connection closes. A -wal
    // still here would mean the main file alone does not hold the rows, and callers copy or damage
    // only that file.
    ASSERT_FALSE(fs::exists(file.string() + "-wal"));
}

// What the start does with the file it finds. Kept: moved aside, a new store in its place. Newer:
// left where it is, and nothing is recorded. Fresh: used as a new store, without a notice.
enum class Outcome { Kept, Newer, Fresh };

struct Case {
    const char* name;
    // Puts the file in place (the directory exists).
    void (*make)(const fs::path& file);
    Outcome outcome;
    const char* cause;  // in the WARN line and the notice, for a kept file
};

const Case kCases[] = {
    {"Garbage",
     [](const fs::path& f) {
         std::string junk;
         // Fixed arithmetic instead of random bytes, so each run sees the same file: the first two
         // bytes are 13 and 151 (7932 % 251). The largest product, 65535 * 7919, still fits an
         // int.
         for (int i = 0; i < 65536; ++i) junk += static_cast<char>((i * 7919 + 13) % 251);
         write_file(f, junk);
         // Its journal files go with it, or the new store would read them.
         write_file(fs::path(f.string() + "-wal"), "old wal");
         write_file(fs::path(f.string() + "-shm"), "old shm");
     },
     Outcome::Kept, "file is not a database"},
    {"CutToHalf",
     [](const fs::path& f) {
         make_store(f);
         // The header at the front survives, so the file still looks like a database, but pages it
         // refers to are gone.
         fs::resize_file(f, fs::file_size(f) / 2);
     },
     Outcome::Kept, ""},
    {"BadHeader",
     [](const fs::path& f) {
         make_store(f);
         std::fstream io(f, std::ios::in | std::ios::out | std::ios::binary);
         // Overwrites just the 16 bytes of SQLite's header string. Opening with in and out does
         // not truncate, so the pages after it stay intact; the stream is flushed when it goes out
         // of scope at the end of the lambda.
         io.write("Not SQLite here!", 16);
     },
     Outcome::Kept, "file is not a database"},
    {"MissingSessionsTable",
     [](const fs::path& f) {
         make_store(f);
         // The result is still a well-formed database, so the damage shows only when the expected
         // tables are looked for. Foreign keys are off so that the drop does not first delete the
         // rows and act on tables that refer to them.
         sql(f, "PRAGMA foreign_keys = OFF; DROP TABLE agent_sessions;");
     },
     Outcome::Kept, "no table agent_sessions"},
    {"IndexMissingRows",
     [](const fs::path& f) {
         // An index whose entries are another column's: every row is missing
         // from it, which only the whole check finds.
         make_store(f);
         // The index is built on project_name, then its stored definition is rewritten to say
         // file_path; writable_schema is what permits that UPDATE. A connection opened later reads
         // the new definition, looks for '/old/xxx...' and finds entries holding 'old'.
         sql(f, "CREATE INDEX damaged_idx ON agent_sessions (project_name);"
                "PRAGMA writable_schema = ON;"
                "UPDATE sqlite_master SET sql = 'CREATE INDEX damaged_idx ON agent_sessions (file_path)' "
                "WHERE name = 'damaged_idx';");
     },
     Outcome::Kept, "missing from index damaged_idx"},
    {"NewerSchema",
     [](const fs::path& f) {
         make_store(f);
         // Adds one migration above the highest recorded: a store at version 7 would claim 8. The
         // tables themselves are untouched, so only the version number tells this file from a good
         // one.
         sql(f, "INSERT INTO korvel_migrations (version, description, success, checksum, execution_time) "
                "SELECT max(version) + 1, 'from a later version', 1, x'00', 0 FROM korvel_migrations;");
     },
     Outcome::Newer, ""},
    {"ZeroBytes", [](const fs::path& f) { write_file(f, ""); }, Outcome::Fresh, ""},
};

class DamagedStore : public ::testing::TestWithParam<Case> {};

// Gives the rows recorded for a session id, or an empty array when the request fails. Callers
// polling with wait_until can thus take size() without a separate error check and simply try
// again.
ojson session_rows(Headless& h, const std::string& id) {
    auto a = h.request("execute_sql", ojson{{"sql", "SELECT file_size FROM agent_sessions WHERE session_id = ?"},
                                            {"params", ojson::array({id})}});
    return a.value("ok", false) ? a["value"] : ojson::array();
}

// Builds one line of a Claude session log, newline included. The values are pasted in unescaped,
// so a path or id holding a quote or backslash would break the JSON.
std::string claude_line(const std::string& id, const fs::path& cwd, const char* time) {
    return R"({"type":"user","sessionId":")" + id + R"(","cwd":")" + cwd.string() + R"(","timestamp":")" + time +
           R"(","message":{"role":"user","content":"hello"}})" + "\n";
}

}  // namespace

// Puts one case's file in place, starts the program on it, checks the notice, event and log for
// that outcome, then writes a session while it runs to see whether recording works. The Newer case
// ends early, since nothing can be recorded there.
TEST_P(DamagedStore, StartsAsTheFileAllows) {
    const Case& c = GetParam();
    TempHome home;
    fs::path file = db_file(home), dir = file.parent_path();
    fs::create_directories(dir);
    c.make(file);
    // Read before the program starts, since this is what the kept copy, or the untouched newer
    // file, is compared with later.
    const std::string before = read_file(file);
    const std::string wal_before = fs::exists(file.string() + "-wal") ? read_file(file.string() + "-wal") : "";

    fs::path work = home.path() / "work";
    fs::create_directories(work);
    fs::path project = home.path() / ".claude" / "projects" / "-work";
    const std::string earlier = "5d3c2a10-0000-4000-8000-0000000000e1", later = "5d3c2a10-0000-4000-8000-0000000000e2";
    // Written before the start, so no file event announces it to the watcher; only the start-up
    // catch-up can bring it in.
    write_file(project / (earlier + ".jsonl"), claude_line(earlier, work, "2025-03-09T10:00:00.000Z"));
    enable_provider("claude-code", "~/.claude");

    Headless h(home.path());
    ASSERT_TRUE(wait_until([&] { return h.request("get_claude_watcher_status")["value"]["is_running"] == true; }))
        << h.stderr_text();
    ojson notice = h.request("get_store_notice")["value"];
    auto database_log = [] { return log_lines("database"); };

    if (c.outcome == Outcome::Kept) {
        auto kept = damaged_copies(dir);
        ASSERT_EQ(kept.size(), 1u);
        // The kept copy must match byte for byte, so whatever can be salvaged from the damaged
        // file is still there.
        EXPECT_EQ(read_file(kept[0]), before);
        // Only the Garbage case writes companion files of its own. They must move under the kept
        // file's name with the matching suffix.
        if (!wal_before.empty()) {
            EXPECT_EQ(read_file(kept[0].string() + "-wal"), wal_before);
            EXPECT_EQ(read_file(kept[0].string() + "-shm"), "old shm");
        }
        auto ev = h.wait_event(database::kStoreNoticeEvent);
        ASSERT_TRUE(ev) << h.stderr_text();
        // The event and the answer to get_store_notice must agree, so a page that listens and one
        // that asks later show the same thing.
        EXPECT_EQ((*ev)["payload"], notice);
        EXPECT_EQ(notice["kind"], "damaged");
        EXPECT_EQ(notice["file"], file.string());
        EXPECT_EQ(notice["keptFile"], kept[0].string());
        EXPECT_NE(notice["message"].get<std::string>().find(c.cause), std::string::npos) << notice;

        auto lines = database_log();
        auto warns = std::count_if(lines.begin(), lines.end(), [](const auto& l) { return l.rfind("WARN ", 0) == 0; });
        // Exactly one warning: the damage is reported once, and the new store put in its place
        // gives no cause for another.
        EXPECT_EQ(warns, 1);
        auto warn = std::find_if(lines.begin(), lines.end(), [](const auto& l) { return l.rfind("WARN ", 0) == 0; });
        ASSERT_NE(warn, lines.end());
        EXPECT_NE(warn->find("kept as " + kept[0].string()), std::string::npos) << *warn;
        EXPECT_NE(warn->find(c.cause), std::string::npos) << *warn;
    } else if (c.outcome == Outcome::Newer) {
        EXPECT_TRUE(damaged_copies(dir).empty());
        EXPECT_EQ(notice["kind"], "newer");
        EXPECT_NE(notice["message"].get<std::string>().find("newer version"), std::string::npos);
        EXPECT_TRUE(notice["keptFile"].is_null());
        EXPECT_TRUE(h.wait_event(database::kStoreNoticeEvent));
        EXPECT_TRUE(has_line_starting(database_log(), "WARN ⚠ The session database was written by a newer version"));
    } else {
        EXPECT_TRUE(damaged_copies(dir).empty());
        EXPECT_TRUE(notice.is_null()) << notice;
        EXPECT_TRUE(has_line_starting(database_log(), "INFO The session database was empty (0 bytes)"));
        EXPECT_EQ(h.event_count(database::kStoreNoticeEvent), 0u);
    }

    // A session written while running.
    write_file(project / (later + ".jsonl"), claude_line(later, work, "2025-03-09T11:00:00.000Z"));
    if (c.outcome == Outcome::Newer) {
        // Waiting for this error proves the program has tried to record the new session. Without
        // it the checks below that something did not happen could pass merely because they ran too
        // early.
        ASSERT_TRUE(wait_until([] {
            return has_line_starting(log_lines("claude-code"), "ERROR Database handler error: Database not initialized");
        })) << h.stderr_text();
        // The import says it recorded nothing, and why, not the sessions it found.
        auto import = h.request("scan_historical_sessions", ojson{{"providerId", "claude-code"}});
        EXPECT_EQ(import["ok"], false) << import;
        EXPECT_EQ(import.value("error", ""),
                  "Nothing was imported: the session database was written by a newer version of Korvel Desktop");
        for (const auto& line : log_lines("claude-code"))
            EXPECT_EQ(line.find("Failed to insert session"), std::string::npos) << line;
        (void)h.request("get_store_notice");  // the interface handler has had its turn
        // Closing its input lets the program end by itself. Only after the exit is its output
        // complete, and the file is compared after any last write at shutdown could have happened.
        h.close_stdin();
        ASSERT_EQ(h.wait_exit(), 0);
        for (const auto& line : h.stdout_lines())
            EXPECT_EQ(line.find("\"session-updated\""), std::string::npos) << line;
        // Equal bytes rule out a migration, a repair or a stray row in the newer file.
        EXPECT_EQ(read_file(file), before);
        EXPECT_TRUE(damaged_copies(dir).empty());
        return;
    }
    // Both are recorded: the one from before by the start-up catch-up.
    EXPECT_TRUE(wait_until([&] { return session_rows(h, later).size() == 1 && session_rows(h, earlier).size() == 1; }))
        << h.stderr_text();
    if (c.outcome == Outcome::Kept) {
        auto old = h.request("execute_sql", ojson{{"sql", "SELECT count(*) AS n FROM agent_sessions WHERE project_name = 'old'"},
                                                  {"params", ojson::array()}});
        // The 'old' rows stay in the kept copy; the new store starts without them.
        EXPECT_EQ(old["value"][0]["n"], 0);
    }
}

// GoogleTest builds the test name from this string, so each case name must be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Start, DamagedStore, ::testing::ValuesIn(kCases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(StoreFileCheck, AGoodStoreAndAnEmptyDatabaseAreUsedAsTheyAre) {
    TempHome home;
    fs::path file = db_file(home);
    fs::create_directories(file.parent_path());
    make_store(file);
    std::string before = read_file(file);
    auto check = database::check_store_file(file);
    EXPECT_EQ(check.state, database::StoreFileState::Usable) << check.cause;
    // Checking must not alter a good file, not even its header.
    EXPECT_EQ(read_file(file), before);
    EXPECT_TRUE(database::store_notice(check).is_null());

    // A database with no tables yet (made by another tool): a new store, not damage.
    fs::path blank = file.parent_path() / "blank.db";
    // Setting user_version makes SQLite write the first page, which gives a valid file without
    // tables. The path that does not exist, checked next, is equally usable: that is a first
    // start.
    sql(blank, "PRAGMA user_version = 1;");
    EXPECT_EQ(database::check_store_file(blank).state, database::StoreFileState::Usable);
    EXPECT_EQ(database::check_store_file(file.parent_path() / "missing.db").state, database::StoreFileState::Usable);

    // What a crash leaves: rows in the log beside the file, not yet in it.
    fs::path crash = home.path() / "crash";
    fs::create_directories(crash);
    {
        // Has to stay open through the copying. While it is, closing the connection in sql() is
        // not the last close, so the update remains in the -wal instead of being folded into the
        // file.
        database::Store live;
        ASSERT_TRUE(live.open(file));
        sql(file, "UPDATE agent_sessions SET project_name = 'logged'");
        for (const char* suffix : {"", "-wal", "-shm"})
            fs::copy_file(file.string() + suffix, crash / (std::string("korvel.db") + suffix));
    }
    // Guards the test itself: with an empty log the copy would be no different from a cleanly
    // closed store.
    ASSERT_GT(fs::file_size(crash / "korvel.db-wal"), 0u);
    const std::string wal = read_file(crash / "korvel.db-wal");
    check = database::check_store_file(crash / "korvel.db");
    EXPECT_EQ(check.state, database::StoreFileState::Usable) << check.cause;
    // The check must leave the log as it found it, because the logged update exists nowhere else
    // in this copy.
    EXPECT_EQ(read_file(crash / "korvel.db-wal"), wal);
    EXPECT_TRUE(damaged_copies(crash).empty());
}

// The engine starts its index by cutting the -shm to 3 bytes and then
// writes the header; on a full disk that write fails and the 3 bytes stay.
// They are the engine's own: left where they are at every check (a retry
// loop must not keep a new copy aside each time), and the store opens.
TEST(StoreFileCheck, AnIndexTheEngineCutToStartIsLeftAtEveryCheck) {
    TempHome home;
    fs::path file = db_file(home);
    fs::create_directories(file.parent_path());
    make_store(file);
    // Both passes use the same store. The objects made at the end of a pass are destroyed before
    // the next -shm is written, so the second pass also starts with no connection open.
    for (const std::string& started : {std::string(3, '\0'), std::string("\x18\xe2\x2d", 3)}) {
        write_file(file.string() + "-shm", started);
        for (int attempt = 0; attempt < 3; ++attempt) {
            auto check = database::check_store_file(file);
            EXPECT_EQ(check.state, database::StoreFileState::Usable) << check.cause;
            EXPECT_TRUE(check.kept_companions.empty());
        }
        EXPECT_TRUE(damaged_copies(file.parent_path()).empty());
        EXPECT_EQ(read_file(file.string() + "-shm"), started);
        database::Store store;
        ASSERT_TRUE(store.open(file));
        // Declared after the store, so it is destroyed first and the connection is given back
        // before the store closes.
        auto lk = store.lock_open_connection();
        ASSERT_TRUE(lk);
        // A write, not just an open, shows that the engine could rebuild its index from the 3
        // bytes.
        EXPECT_EQ(sqlite3_exec(lk->db(), "UPDATE agent_sessions SET project_name = 'after'", nullptr, nullptr, nullptr),
                  SQLITE_OK);
    }
}

namespace {

// The states a companion file is tried in. Valid means bytes taken from a live database, Garbage
// comes from junk(), and Empty is a file that exists with no content, which is not the same as
// Absent.
enum class Companion { Absent, Valid, Garbage, Empty };
const char* name_of(Companion c) {
    switch (c) {
        case Companion::Absent: return "absent";
        case Companion::Valid: return "valid";
        case Companion::Garbage: return "garbage";
        case Companion::Empty: return "empty";
    }
    return "";
}

// Gives 4096 repeatable bytes, the first being the seed itself for seeds below 251. Different
// seeds give different content, so a file kept under the wrong name shows up in a comparison.
std::string junk(int seed) {
    std::string out;
    for (int i = 0; i < 4096; ++i) out += static_cast<char>((i * 7919 + seed) % 251);
    return out;
}

// Counts the rows matching a condition, which is pasted into the query as SQL. Returns -1 if the
// query cannot be prepared or run, a value no expected count equals. The open is checked with
// EXPECT because ASSERT cannot be used in a function that returns a value.
int count_rows(const fs::path& file, const char* where) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    std::string q = std::string("SELECT count(*) FROM agent_sessions WHERE ") + where;
    int n = -1;
    if (sqlite3_prepare_v2(db, q.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
        n = sqlite3_column_int(st, 0);
    sqlite3_finalize(st);
    sqlite3_close(db);
    return n;
}

}  // namespace

// Each of -journal, -wal and -shm absent, as a crash left it, garbage or
// empty, beside a good store and beside a garbage file: a garbage file is
// kept aside with whatever lies beside it; beside a good store only what the
// engine would not take as its own is kept aside (never deleted), what a
// crash left is played in, and the store opens and records.
TEST(StoreFileCheck, CompanionsInEveryStateBesideAGoodAndAGarbageFile) {
    TempHome home;
    const fs::path made = home.path() / "made";
    fs::create_directories(made);
    // A good store, and what a crash leaves of it: an update still in its log.
    const fs::path good = made / "korvel.db";
    make_store(good);
    std::string crash_wal, crash_shm, crash_journal;
    {
        fs::path live_dir = made / "live";
        fs::create_directories(live_dir);
        fs::copy_file(good, live_dir / "korvel.db");
        database::Store live;
        ASSERT_TRUE(live.open(live_dir / "korvel.db"));
        sql(live_dir / "korvel.db", "UPDATE agent_sessions SET project_name = 'logged'");
        // Read while the live store is still open, since its close would fold the log into the
        // file and remove both companions.
        crash_wal = read_file(live_dir / "korvel.db-wal");
        crash_shm = read_file(live_dir / "korvel.db-shm");
    }
    {
        // A rollback journal a crash left mid-transaction, of the same pages.
        fs::path rb = made / "rollback.db";
        fs::copy_file(good, rb);
        // A store in WAL mode writes no rollback journal, so this copy is switched over first. The
        // mode is kept in the file and holds for the connection opened next.
        sql(rb, "PRAGMA journal_mode = DELETE");
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(rb.c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, "BEGIN; UPDATE agent_sessions SET project_name = 'rolled back';", nullptr, nullptr, nullptr),
                  SQLITE_OK);
        // The transaction is open on purpose: the -journal exists only until it ends, and the
        // ROLLBACK below removes it.
        crash_journal = read_file(rb.string() + "-journal");
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }
    // Were one of these empty, its Valid state would be the same as Empty and those cases would
    // prove nothing.
    ASSERT_FALSE(crash_wal.empty());
    ASSERT_FALSE(crash_shm.empty());
    ASSERT_FALSE(crash_journal.empty());
    const std::string good_bytes = read_file(good), garbage_bytes = junk(13);

    // Index 0 is -journal, 1 is -wal and 2 is -shm here, in valid, in state and in content. The
    // four must keep the same order, and aside() relies on 2 being the -shm.
    const char* suffixes[] = {"-journal", "-wal", "-shm"};
    const std::string* valid[] = {&crash_journal, &crash_wal, &crash_shm};
    const Companion states[] = {Companion::Absent, Companion::Valid, Companion::Garbage, Companion::Empty};
    int n = 0;
    // 2 * 4 * 4 * 4 = 128 combinations, each in a directory of its own, case0 to case127, so no
    // case sees files left by another.
    for (bool main_good : {true, false})
        for (Companion journal : states)
            for (Companion wal : states)
                for (Companion shm : states) {
                    const Companion state[] = {journal, wal, shm};
                    SCOPED_TRACE(std::string(main_good ? "good" : "garbage") + " file, -journal " + name_of(journal) +
                                 ", -wal " + name_of(wal) + ", -shm " + name_of(shm));
                    fs::path dir = home.path() / ("case" + std::to_string(n++));
                    fs::create_directories(dir);
                    fs::path file = dir / "korvel.db";
                    write_file(file, main_good ? good_bytes : garbage_bytes);
                    std::string content[3];
                    for (int i = 0; i < 3; ++i) {
                        // Leaves content[i] empty, just as the Empty state does. Whether a file
                        // should exist must therefore be asked of state[i], not of its content.
                        if (state[i] == Companion::Absent) continue;
                        // Seeds 17, 18 and 19 differ from one another and from the 13 of the
                        // garbage main file, so mixed-up files cannot compare equal.
                        content[i] = state[i] == Companion::Valid     ? *valid[i]
                                     : state[i] == Companion::Garbage ? junk(17 + i)
                                                                      : std::string();
                        write_file(file.string() + suffixes[i], content[i]);
                    }

                    auto check = database::check_store_file(file);
                    std::vector<std::string> left;
                    for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename().string());
                    std::sort(left.begin(), left.end());
                    if (!main_good) {
                        ASSERT_EQ(check.state, database::StoreFileState::Damaged) << check.cause;
                        EXPECT_EQ(database::store_notice(check)["kind"], "damaged");
                        EXPECT_EQ(read_file(check.kept), garbage_bytes);
                        for (int i = 0; i < 3; ++i) {
                            // The suffix follows the whole kept name, which is where SQLite looks
                            // for companions, so the kept set still belongs together.
                            fs::path kept = check.kept.string() + suffixes[i];
                            // Anything that was there moves along, even an empty file; only Absent
                            // leaves nothing under the kept name.
                            EXPECT_EQ(fs::exists(kept), state[i] != Companion::Absent) << suffixes[i];
                            if (state[i] != Companion::Absent) {
                                EXPECT_EQ(read_file(kept), content[i]) << suffixes[i];
                            }
                            // Nothing may stay behind, or the new store would open beside another
                            // database's journal files.
                            EXPECT_FALSE(fs::exists(file.string() + suffixes[i])) << suffixes[i];
                        }
                    } else {
                        ASSERT_EQ(check.state, database::StoreFileState::Usable) << check.cause;
                        EXPECT_TRUE(database::store_notice(check).is_null());
                        // Garbage is kept aside; a -wal's index goes with it.
                        auto aside = [&](int i) {
                            // For example, a garbage -wal with a valid -shm sends both aside,
                            // since that index describes a log no longer used. With an empty -shm
                            // only the -wal goes, and a valid -wal keeps its valid -shm.
                            if (state[i] == Companion::Garbage) return true;
                            return i == 2 && wal == Companion::Garbage &&
                                   (shm == Companion::Valid || shm == Companion::Garbage);
                        };
                        std::size_t expected_kept = 0;
                        for (int i = 0; i < 3; ++i) {
                            bool kept = false;
                            // Here each companion is renamed by itself, so the mark follows the
                            // suffix: korvel.db-wal.damaged-..., unlike the names used when the
                            // main file moves too.
                            for (const auto& k : check.kept_companions)
                                if (k.filename().string().rfind(std::string("korvel.db") + suffixes[i] + ".damaged-", 0) == 0) {
                                    kept = true;
                                    EXPECT_EQ(read_file(k), content[i]) << suffixes[i];
                                }
                            EXPECT_EQ(kept, aside(i)) << suffixes[i];
                            expected_kept += aside(i) ? 1 : 0;
                            if (!aside(i) && state[i] != Companion::Absent) {
                                // What is not set aside must be untouched by the check; playing in
                                // a log is left to the opening of the store below.
                                EXPECT_EQ(read_file(file.string() + suffixes[i]), content[i]) << suffixes[i] << " left as it was";
                            }
                        }
                        // The loop looks only for known names. Comparing the totals also catches a
                        // companion kept twice or under another name.
                        EXPECT_EQ(check.kept_companions.size(), expected_kept);
                    }

                    // The store opens and records.
                    {
                        // Closed at the end of this block, so the counts below come from a fresh
                        // connection and see what really reached the disk.
                        database::Store store;
                        ASSERT_TRUE(store.open(file));
                        auto lk = store.lock_open_connection();
                        ASSERT_TRUE(lk);
                        ASSERT_EQ(sqlite3_exec(lk->db(),
                                               "INSERT INTO agent_sessions (id, provider, project_name, session_id, "
                                               "file_name, file_path, file_size, created_at, uploaded_at) VALUES ('new', "
                                               "'claude-code', 'new', 'new-1', 'f', '/new', 1, 0, 0)",
                                               nullptr, nullptr, nullptr),
                                  SQLITE_OK)
                            << sqlite3_errmsg(lk->db());
                    }
                    EXPECT_EQ(count_rows(file, "session_id = 'new-1'"), 1);
                    if (main_good) {
                        // All 300 original rows survive whatever lay beside the file. The
                        // condition leaves out the row just inserted and holds whether they now
                        // read 'old' or 'logged'.
                        EXPECT_EQ(count_rows(file, "project_name <> 'new'"), 300);
                        // What a crash left in a sound log is played in.
                        if (wal == Companion::Valid) {
                            // Holds for every -shm state, since the index can be rebuilt from the
                            // log, and for every -journal state as well.
                            EXPECT_EQ(count_rows(file, "project_name = 'logged'"), 300);
                        }
                    }
                }
}
