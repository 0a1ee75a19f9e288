#include "commands/history_commands.hpp"

#include <map>
#include <mutex>
#include <utility>

#include "database/recording.hpp"
#include "providers/registry.hpp"
#include "providers/session_file_facts.hpp"
#include "settings.hpp"
#include "logging.hpp"
#include "upload_queue/queue.hpp"
#include "upload_queue/queue_manager.hpp"

namespace korvel::commands {
namespace {

using providers::session_scanner::SessionInfo;

// SYNC_PROGRESS: one record per provider id, any id text allowed.
struct ProgressStore {
    std::mutex mu;
    std::map<std::string, SessionSyncProgress> records;
    bool unusable = false;  // an operation failed half-way under the lock
};

ProgressStore& progress_store() {
    static ProgressStore store;
    return store;
}

void log_line(const std::string& provider, const char* level, const std::string& message) {
    providers::session_scanner::scan_log(provider, level, message);
}

std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + items[i];
    return out;
}

// The key a session is selected by.
const std::string& selection_key(const std::string& provider, const SessionInfo& s) {
    if (provider == "gemini-code" && s.project_hash) return *s.project_hash;
    return s.project_name;
}

}  // namespace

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
    o["initial_queue_size"] = p.initial_queue_size ? ojson(*p.initial_queue_size) : ojson(nullptr);
    o["is_uploading"] = p.is_uploading;
    return o;
}

Result<SessionSyncProgress> get_sync_progress_for_provider(const std::string& provider_id) {
    auto& st = progress_store();
    std::lock_guard lk(st.mu);
    if (st.unusable) return err("Failed to access sync progress");
    auto it = st.records.find(provider_id);
    try {
        return it == st.records.end() ? SessionSyncProgress{} : it->second;
    } catch (...) {
        st.unusable = true;
        throw;
    }
}

Status update_sync_progress_for_provider(const std::string& provider_id, const ProgressStep& step) {
    auto& st = progress_store();
    std::lock_guard lk(st.mu);
    if (st.unusable) return err("Failed to access sync progress");
    try {
        step(st.records[provider_id]);
    } catch (...) {
        st.unusable = true;
        throw;
    }
    return {};
}

Status remove_sync_progress_for_provider(const std::string& provider_id) {
    auto& st = progress_store();
    std::lock_guard lk(st.mu);
    if (st.unusable) return err("Failed to reset sync progress");
    st.records.erase(provider_id);
    return {};
}

Result<ojson> scan_historical_sessions(const Args& a, CommandContext& ctx) {
    const std::string p = a.string("providerId");
    log_line(p, "INFO", "🔍 Starting historical session scan for " + p);
    (void)update_sync_progress_for_provider(p, [&](SessionSyncProgress& r) {
        r.is_scanning = true;
        r.current_provider = p;
        r.errors.clear();
        r.sessions_found.clear();
    });
    // A refused scan is over too: the flag must not stay set until the next one.
    auto refused = [&] {
        (void)update_sync_progress_for_provider(p, [](SessionSyncProgress& r) { r.is_scanning = false; });
    };

    auto cfg = config::load_provider_config(p);
    if (!cfg) {
        refused();
        return err(cfg.code(), "Failed to load provider config: " + cfg.error());
    }
    if (!cfg->enabled) {
        std::string message = "Provider '" + p + "' is not enabled";
        log_line(p, "WARN", "⚠ " + message);
        refused();
        return err(ErrorCode::InvalidInput, message);
    }
    log_line(p, "INFO", "📂 Scanning directory: " + cfg->homeDirectory);

    // Files recorded as they are now are not read for recording's facts.
    auto recorded = providers::db_helpers::recorded_files(*ctx.state->store, p);
    auto scanned = providers::session_scanner::scan_all_sessions(p, cfg->homeDirectory, recorded ? &*recorded : nullptr);
    if (!scanned) {
        log_line(p, "WARN", "✗ Failed to scan sessions: " + scanned.error());
        (void)update_sync_progress_for_provider(p, [&](SessionSyncProgress& r) {
            r.errors.push_back(scanned.error());
            r.is_scanning = false;
        });
        return std::move(scanned).take_error();
    }
    std::vector<SessionInfo> sessions = std::move(*scanned);
    log_line(p, "INFO", "📊 Found " + std::to_string(sessions.size()) + " total sessions before filtering");

    providers::ProjectFilter filter(*cfg);
    if (filter.all()) {
        log_line(p, "INFO", "📋 Using ALL project selection - no filtering");
    } else {
        log_line(p, "INFO", "📋 Filtering to " + std::to_string(filter.selected().size()) +
                                " selected projects: " + joined(filter.selected()));
        std::vector<SessionInfo> kept;
        for (auto& s : sessions) {
            if (filter.allows(selection_key(p, s))) {
                kept.push_back(std::move(s));
                continue;
            }
            log_line(p, "DEBUG", "  Skipping session " + s.session_id + " (project '" + s.project_name +
                                     "' not in selected projects)");
        }
        sessions = std::move(kept);
        log_line(p, "INFO", "📊 Filtered to " + std::to_string(sessions.size()) + " sessions");
    }
    log_line(p, "INFO", "✓ Scan complete: found " + std::to_string(sessions.size()) + " sessions");

    std::vector<providers::db_helpers::ObservedSession> batch;
    batch.reserve(sessions.size());
    for (auto& s : sessions)
        batch.push_back({p, s.project_name, s.session_id, s.file_path, s.file_size, std::nullopt, true,
                         std::exchange(s.file_facts, std::nullopt)});
    auto results = providers::db_helpers::record_sessions(*ctx.state->store, batch,
                                                          providers::db_helpers::read_session_file_facts);
    std::size_t inserted = 0;
    for (std::size_t i = 0; i < results.size() && i < sessions.size(); ++i) {
        if (results[i])
            ++inserted;
        else
            log_line(p, "WARN", "⚠ Failed to insert session " + sessions[i].session_id + ": " + results[i].error());
    }
    log_line(p, "INFO", "✓ Inserted " + std::to_string(inserted) + " sessions into database");

    (void)update_sync_progress_for_provider(p, [&](SessionSyncProgress& r) {
        r.is_scanning = false;
        r.total_sessions = sessions.size();
        r.sessions_found = sessions;
    });
    ojson out = ojson::array();
    for (const auto& s : sessions) out.push_back(providers::session_scanner::to_json(s));
    return out;
}

Result<ojson> sync_historical_sessions(const Args& a, CommandContext& ctx) {
    const std::string p = a.string("providerId");
    auto& queue = *ctx.state->upload_queue;
    log_line(p, "INFO", "📤 Starting historical session sync for " + p);
    auto cfg = config::load_provider_config(p);
    if (!cfg) return err(cfg.code(), "Failed to load provider config: " + cfg.error());
    if (cfg->syncMode != "Transcript and Metrics") {
        std::string message = "Sync mode is set to '" + cfg->syncMode +
                              "'. Please change it to 'Transcript and Metrics' in provider settings to enable "
                              "synchronization.";
        log_line(p, "WARN", "⚠ " + message);
        return err(ErrorCode::InvalidInput, message);
    }
    if (auto account = config::load_config()) {
        queue.set_config(std::move(account).value());
        log_line(p, "INFO", "✓ Upload queue configured");
    } else {
        log_line(p, "WARN", "⚠ Failed to load config for upload queue");
    }

    (void)update_sync_progress_for_provider(p, [](SessionSyncProgress& r) {
        r.is_syncing = true;
        r.is_complete = false;
        r.synced_sessions = 0;
        r.errors.clear();
    });
    // Every way out clears the flag; the end step below does it itself.
    struct SyncingFlag {
        const std::string& provider;
        bool ended = false;
        ~SyncingFlag() {
            if (!ended)
                (void)update_sync_progress_for_provider(provider, [](SessionSyncProgress& r) { r.is_syncing = false; });
        }
    } flag{p};

    auto record = get_sync_progress_for_provider(p);
    if (!record) return std::move(record).take_error();
    const std::vector<SessionInfo> sessions = std::move(record->sessions_found);
    if (sessions.empty()) {
        std::string message = "No sessions found to sync. Run scan first.";
        log_line(p, "WARN", "⚠ " + message);
        return err(ErrorCode::NotFound, message);
    }
    const std::size_t n = sessions.size();
    log_line(p, "INFO", "📋 Queueing " + std::to_string(n) + " sessions for upload");
    std::size_t queued = 0, errors = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const auto& s = sessions[i];
        (void)update_sync_progress_for_provider(p, [&](SessionSyncProgress& r) { r.current_project = s.project_name; });
        log_line(p, "INFO", "  [" + std::to_string(i + 1) + "/" + std::to_string(n) + "] Queueing session " +
                                s.session_id + " (project: " + s.project_name +
                                ", cwd: " + (s.cwd ? "Some(" + logging::quoted(*s.cwd) + ")" : std::string("None")) +
                                ")");
        auto added = upload_queue::queue_manager::add_historical_session(queue, s);
        if (added) {
            ++queued;
            continue;
        }
        std::string message = "Failed to queue " + s.file_name + ": " + added.error();
        log_line(p, "ERROR", "✗ " + message);
        (void)update_sync_progress_for_provider(p, [&](SessionSyncProgress& r) { r.errors.push_back(message); });
        ++errors;
    }
    log_line(p, "INFO", "✓ Queued " + std::to_string(queued) + "/" + std::to_string(n) + " sessions (" +
                            std::to_string(errors) + " errors)");
    auto status = upload_queue::queue_manager::get_status(queue);
    flag.ended = true;
    (void)update_sync_progress_for_provider(p, [&](SessionSyncProgress& r) {
        r.is_syncing = false;
        r.is_complete = false;
        r.is_uploading = true;
        r.initial_queue_size = status.pending;
    });
    log_line(p, "INFO", "📊 Upload queue status: " + std::to_string(status.pending) + " pending, " +
                            std::to_string(status.processing) + " processing");
    return ojson(nullptr);
}

Result<ojson> get_session_sync_progress(const Args& a, CommandContext& ctx) {
    auto copy = get_sync_progress_for_provider(a.string("providerId"));
    if (!copy) return std::move(copy).take_error();
    SessionSyncProgress& r = *copy;
    if (r.initial_queue_size && r.is_uploading) {
        auto status = upload_queue::queue_manager::get_status(*ctx.state->upload_queue);
        const std::uint64_t q = *r.initial_queue_size, outstanding = status.pending + status.processing;
        r.synced_sessions = q >= outstanding ? q - outstanding : 0;
        if (q != 0 && outstanding == 0) {
            r.is_complete = true;
            r.is_uploading = false;
        }
    }
    return to_json(r);
}

Result<ojson> reset_session_sync_progress(const Args& a, CommandContext& ctx) {
    KORVEL_TRY(remove_sync_progress_for_provider(a.string("providerId")));
    ctx.state->upload_queue->clear_uploaded_hashes();
    return ojson(nullptr);
}

}  // namespace korvel::commands
