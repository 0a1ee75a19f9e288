/*
 * Keeps in the store, per provider and path, what a history scan took from each file, along with
 * the size, modification time, device and inode it had. scanned_files loads a provider's rows into
 * a map by path and leaves out rows whose values can't be used. keep_scanned_files writes new
 * results and removes vanished paths in one transaction. Both work under the store's connection
 * lock, and a time is stored as two columns, seconds and nanoseconds, that are set or null
 * together.
 */
#include "database/scanned_files.hpp"

#include <sqlite3.h>

#include <optional>

#include "database/sqlite_util.hpp"

namespace korvel::providers::db_helpers {
namespace {

using database::Stmt;
using database::UtcTime;

// Columns are read by position: time_at takes a column and the one after it, so each seconds
// column must be followed by its nanoseconds (5 and 6 for the start, 7 and 8 for the end).
constexpr const char* kSelect =
    "SELECT file_path, file_size, file_mtime_ns, file_dev, file_ino, start_secs, start_nanos, end_secs, end_nanos, "
    "cwd, skipped_lines FROM history_scan_files WHERE provider = ?";
// REPLACE drops the conflicting row and inserts a new one, so a column left out of this list would
// lose its stored value.
constexpr const char* kUpsert =
    "INSERT OR REPLACE INTO history_scan_files (provider, file_path, file_size, file_mtime_ns, file_dev, file_ino, "
    "start_secs, start_nanos, end_secs, end_nanos, cwd, skipped_lines) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr const char* kDelete = "DELETE FROM history_scan_files WHERE provider = ? AND file_path = ?";

// A missing time gives null here and in nanos_of, the pair that time_at reads back as no time.
std::optional<std::int64_t> secs_of(const std::optional<UtcTime>& t) {
    return t ? std::optional<std::int64_t>(t->secs) : std::nullopt;
}
std::optional<std::int64_t> nanos_of(const std::optional<UtcTime>& t) {
    return t ? std::optional<std::int64_t>(t->nanos) : std::nullopt;
}

// A time as it was written: both parts, the nanoseconds in range; else none
// and the row is not used.
Result<std::optional<UtcTime>> time_at(const Stmt& sel, int col, bool& usable) {
    std::optional<std::int64_t> secs, nanos;
    KORVEL_TRY_ASSIGN(secs, sel.opt_i64(col));
    KORVEL_TRY_ASSIGN(nanos, sel.opt_i64(col + 1));
    if (!secs && !nanos) return std::optional<UtcTime>{};
    // Seconds 10 with null nanoseconds, or with 1'000'000'000, marks the row unusable. The flag is
    // only ever cleared here, so a good end time can't hide a bad start time.
    if (!secs || !nanos || *nanos < 0 || *nanos > 999'999'999) {
        usable = false;
        return std::optional<UtcTime>{};
    }
    return std::optional<UtcTime>{UtcTime{*secs, static_cast<std::uint32_t>(*nanos)}};
}

}  // namespace

// An unusable row is passed over and stays in the table, while an error in stepping or reading a
// column fails the whole call.
Result<ScannedFiles> scanned_files(database::Store& store, const std::string& provider) {
    auto lk = store.lock_open_connection();
    if (!lk) return err(lk.code(), lk.error());
    auto sel = Stmt::prepare_plain(lk->db(), kSelect);
    if (!sel) return std::move(sel).take_error();
    sel->bind(1, std::string_view(provider));
    ScannedFiles files;
    for (;;) {
        bool row = false;
        KORVEL_TRY_ASSIGN(row, sel->step());
        if (!row) break;
        std::string path;
        std::int64_t size = 0, mtime = 0, dev = 0, ino = 0, skipped = 0;
        KORVEL_TRY_ASSIGN(path, sel->text(0));
        KORVEL_TRY_ASSIGN(size, sel->i64(1));
        KORVEL_TRY_ASSIGN(mtime, sel->i64(2));
        KORVEL_TRY_ASSIGN(dev, sel->i64(3));
        KORVEL_TRY_ASSIGN(ino, sel->i64(4));
        // A negative size must be caught before the cast to unsigned, where -1 would become
        // 18446744073709551615.
        bool usable = size >= 0;
        ScannedFile f;
        KORVEL_TRY_ASSIGN(f.start, time_at(*sel, 5, usable));
        KORVEL_TRY_ASSIGN(f.end, time_at(*sel, 7, usable));
        KORVEL_TRY_ASSIGN(f.cwd, sel->opt_text(9));
        KORVEL_TRY_ASSIGN(skipped, sel->i64(10));
        if (!usable || skipped < 0) continue;  // read again
        f.size = static_cast<std::uint64_t>(size);
        f.mtime_ns = mtime;
        // Device and inode have no sign check: they are stored by a cast to signed, so a value
        // with the top bit set is negative in the table and this cast restores it.
        f.dev = static_cast<std::uint64_t>(dev);
        f.ino = static_cast<std::uint64_t>(ino);
        f.skipped = static_cast<std::uint64_t>(skipped);
        files.emplace(std::move(path), std::move(f));
    }
    return files;
}

// Deletions run after the writes, so a path in both lists ends up without a row. An error on the
// way returns before the commit.
Status keep_scanned_files(database::Store& store, const std::string& provider,
                          const std::vector<std::pair<std::string, ScannedFile>>& read,
                          const std::vector<std::string>& gone) {
    if (read.empty() && gone.empty()) return {};
    auto lk = store.lock_open_connection();
    if (!lk) return err(lk.code(), lk.error());
    database::Transaction txn(lk->db());
    KORVEL_TRY(txn.begin());
    Stmt* ins = nullptr;
    // The slot outlives the block that prepares the statement, so ins stays valid in the loop
    // below; with nothing to write it is null and the loop has no turns.
    std::optional<Stmt> ins_slot;
    if (!read.empty()) {
        auto st = Stmt::prepare_plain(lk->db(), kUpsert);
        if (!st) return std::move(st).take_error();
        ins_slot.emplace(std::move(*st));
        ins = &*ins_slot;
    }
    for (const auto& [path, f] : read) {
        ins->bind(1, std::string_view(provider))
            .bind(2, std::string_view(path))
            .bind(3, static_cast<std::int64_t>(f.size))
            .bind(4, f.mtime_ns)
            .bind(5, static_cast<std::int64_t>(f.dev))
            .bind(6, static_cast<std::int64_t>(f.ino))
            .bind(7, secs_of(f.start))
            .bind(8, nanos_of(f.start))
            .bind(9, secs_of(f.end))
            .bind(10, nanos_of(f.end))
            .bind(11, f.cwd)
            .bind(12, static_cast<std::int64_t>(f.skipped));
        KORVEL_TRY(ins->run());
        // SQLite refuses new bindings on a statement that was stepped and not reset, so the next
        // file's binds depend on this.
        sqlite3_reset(ins->raw());
    }
    if (!gone.empty()) {
        auto del = Stmt::prepare_plain(lk->db(), kDelete);
        if (!del) return std::move(del).take_error();
        for (const auto& path : gone) {
            del->bind(1, std::string_view(provider)).bind(2, std::string_view(path));
            KORVEL_TRY(del->run());
            sqlite3_reset(del->raw());
        }
    }
    return txn.commit();
}

}  // namespace korvel::providers::db_helpers
