/*
 * Scans for past sessions, queues them for upload and reports how far that has come. Scan and sync
 * work through history_import and share the progress records in the application state; the
 * progress command combines such a record with the queue's current counts.
 */
#include "commands/history_commands.hpp"

#include <nlohmann/json.hpp>

#include "commands/app_state.hpp"
#include "upload_queue/queue.hpp"
#include "upload_queue/queue_manager.hpp"

namespace korvel::commands {

ojson to_json(const SessionSyncProgress& p) {
    ojson o = ojson::object();
    o["is_scanning"] = p.is_scanning;
    o["is_syncing"] = p.is_syncing;
    o["total_sessions"] = p.total_sessions;
    o["synced_sessions"] = p.synced_sessions;
    o["current_provider"] = p.current_provider;
    o["current_project"] = p.current_project;
    ojson found = ojson::array();
    for (const auto& s : p.sessions_found) found.push_back(providers::session_scanner::to_json(s));
    o["sessions_found"] = std::move(found);
    o["errors"] = p.errors;
    o["is_complete"] = p.is_complete;
    o["initial_queue_size"] = or_null(p.initial_queue_size);
    o["is_uploading"] = p.is_uploading;
    return o;
}

Result<ojson> scan_historical_sessions(const Args& a, CommandContext& ctx) {
    // The stop token ties the scan to the application's own stop signal.
    auto sessions = providers::history_import::scan(a.string("providerId"), *ctx.state->store,
                                                    *ctx.state->sync_progress, ctx.state->stop.get_token());
    if (!sessions) return std::move(sessions).take_error();
    ojson::array_t out;
    out.reserve(sessions->size());
    for (const auto& s : *sessions) out.push_back(providers::session_scanner::to_json(s));
    return ojson(std::move(out));
}

Result<ojson> sync_historical_sessions(const Args& a, CommandContext& ctx) {
    KORVEL_TRY(providers::history_import::sync(a.string("providerId"), *ctx.state->upload_queue,
                                               *ctx.state->sync_progress));
    return ojson(nullptr);
}

// Works on a copy, so the figures computed here are not written back to the stored record.
Result<ojson> get_session_sync_progress(const Args& a, CommandContext& ctx) {
    auto copy = ctx.state->sync_progress->get(a.string("providerId"));
    if (!copy) return std::move(copy).take_error();
    SessionSyncProgress& r = *copy;
    if (r.initial_queue_size && r.is_uploading) {
        auto status = upload_queue::queue_manager::get_status(*ctx.state->upload_queue);
        // With 10 uploads at the start, 3 pending and 1 processing, 6 count as synced. The counts
        // cover the whole queue, so it can hold more than at the start; the result is then 0, as
        // the unsigned subtraction would wrap around.
        const std::uint64_t q = *r.initial_queue_size, outstanding = status.pending + status.processing;
        r.synced_sessions = q >= outstanding ? q - outstanding : 0;
        // Complete means the queue has drained. A starting size of 0 is left out, so an empty
        // queue alone does not report completion.
        if (q != 0 && outstanding == 0) {
            r.is_complete = true;
            r.is_uploading = false;
        }
    }
    return to_json(r);
}

// The hashes are cleared only once the record is removed. That call names no provider, so it
// reaches beyond the one being reset.
Result<ojson> reset_session_sync_progress(const Args& a, CommandContext& ctx) {
    KORVEL_TRY(ctx.state->sync_progress->remove(a.string("providerId")));
    ctx.state->upload_queue->clear_uploaded_hashes();
    return ojson(nullptr);
}

}  // namespace korvel::commands
