/*
 * Reads the path, size and last write time of one provider's session rows into a map, under one
 * hold of the store's connection.
 */
#include "database/sessions.hpp"

#include "database/sqlite_util.hpp"

namespace korvel::database {

Result<StoredFiles> stored_files(Store& store, std::string_view provider) {
    auto lk = store.lock_open_connection();
    if (!lk) return std::move(lk).take_error();
    auto st = Stmt::prepare(
        lk->db(), "SELECT file_path, file_size, COALESCE(uploaded_at, created_at) FROM agent_sessions WHERE provider = ?");
    if (!st) return std::move(st).take_error();
    st->bind(1, provider);
    StoredFiles out;
    for (;;) {
        auto row = st->step();
        if (!row) return std::move(row).take_error();
        if (!*row) break;
        auto path = st->text(0);
        auto size = st->i64(1);
        auto at = st->opt_i64(2);
        // A row whose path or size fails to read is left out without failing the call; a missing
        // time becomes 0.
        if (path && size) out[*path] = {*size, at && *at ? **at : 0};
    }
    return out;
}

}  // namespace korvel::database
