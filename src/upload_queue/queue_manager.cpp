/*
 * Serves the queue page and the history scan. The reads take counts and rows from the store, then
 * let the queue lay its own knowledge of tries and server state over them. The user's actions
 * change rows in the store and queue nothing themselves; a later poll picks up what became
 * unsynced. History admission runs the other way: it checks a session's text, hashes it, drops it
 * if it is already uploaded, and puts an item on the in-memory list. Without a store the reads of
 * lists and the user's actions fail as Unavailable, while status and admission still work.
 */
#include "upload_queue/queue_manager.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "database/queries.hpp"
#include "logging.hpp"
#include "project_metadata.hpp"
#include "upload_queue/encoding.hpp"
#include "upload_queue/validation.hpp"
#include "util/file_io.hpp"
#include "util/ids.hpp"
#include "util/utf8.hpp"

namespace korvel::upload_queue::queue_manager {
namespace {

void db_log(const std::string& message) { (void)logging::log_provider_event("database", "INFO", message); }
void qlog(const char* level, const std::string& message) {
    (void)logging::log_provider_event("upload-queue", level, message);
}

// Runs one of the store's queue actions, or fails as a closed store does.
template <class Action>
Result<int> on_store(const UploadQueue& queue, Action action) {
    // Checked before the action runs, so the lambdas below can take a plain reference to the
    // store.
    if (!queue.store()) return err(ErrorCode::Unavailable, database::kNoConnection);
    return action(*queue.store());
}

}  // namespace

// Has no way to fail: without a store, or when the count query fails, pending and failed keep
// their initial zeros and the rest is still filled in.
UploadStatus get_status(const UploadQueue& queue) {
    UploadStatus s;
    if (queue.store())
        if (auto counts = database::get_upload_counts(*queue.store())) {
            s.pending = counts->pending;
            s.failed = counts->failed;
        }
    // Read after the store's lock is released.
    s.processing = queue.processing_count();
    // Comes last because it works on top of the counts already set in s.
    queue.describe(s);
    return s;
}

// Makes three separate reads, and the first that fails ends the call with its own error code kept
// and a prefix saying which read it was. No partly filled page is returned.
Result<QueueItems> get_all_items(const UploadQueue& queue, std::size_t limit, PageStart from) {
    if (!queue.store()) return err(ErrorCode::Unavailable, database::kNoConnection);
    auto& store = *queue.store();
    auto unsynced = database::get_unsynced_sessions(store, limit, from.pending);
    if (!unsynced) return err(unsynced.code(), "Failed to get pending uploads: " + unsynced.error());
    auto failed = database::get_failed_sessions(store, limit, from.failed);
    if (!failed) return err(failed.code(), "Failed to get failed uploads: " + failed.error());
    auto counts = database::get_upload_counts(store);
    if (!counts) return err(counts.code(), "Failed to count uploads: " + counts.error());
    // Taken once so that all the items of one answer carry the same queued_at.
    const auto now = queue.now();
    QueueItems out;
    out.pending.reserve(unsynced->size());
    // emplace_back returns a reference to the element just stored, so describe fills in the tries
    // on the item in the list and not on a copy.
    for (const auto& r : *unsynced) queue.describe(out.pending.emplace_back(item_from_unsynced(r, now)));
    out.failed.reserve(failed->size());
    for (const auto& r : *failed) queue.describe(out.failed.emplace_back(item_from_failed(r, now)));
    // A write between the reads may leave a count behind its list; a page
    // past the end of its list says nothing about the count.
    auto total = [](std::uint64_t counted, std::size_t start, std::size_t shown) {
        // With start 200, 50 items shown and a count of 240, the total is 250, so it does not fall
        // below what the page has already seen. With start 400 and nothing shown, the count of 240
        // stands; start + shown would wrongly give 400.
        return shown == 0 ? counted : std::max<std::uint64_t>(counted, start + shown);
    };
    out.pending_total = total(counts->pending, from.pending, out.pending.size());
    out.failed_total = total(counts->failed, from.failed, out.failed.size());
    return out;
}

Status remove_item(const UploadQueue& queue, const std::string& item_id) {
    auto n = on_store(queue, [&](database::Store& s) { return database::take_out_of_queue_by_row_id(s, item_id); });
    if (!n) return err(n.code(), "Failed to remove item: " + n.error());
    // The query succeeds with zero rows when the id matches nothing; that becomes NotFound so the
    // page can tell it from a database failure.
    if (*n == 0) return err(ErrorCode::NotFound, "Item not found in database");
    db_log("✓ Took session " + item_id + " out of the upload queue; it stays in the database");
    return {};
}

// Touches the store alone. The item is not put on the pending list here, so the retry begins when
// the processor next reads the unsynced sessions.
Status retry_item(const UploadQueue& queue, const std::string& item_id) {
    auto n = on_store(queue, [&](database::Store& s) { return database::clear_sync_failure(s, item_id); });
    if (!n) return err(n.code(), "Failed to retry item: " + n.error());
    if (*n == 0) return err(ErrorCode::NotFound, "Item not found or not in failed state");
    db_log("✓ Retrying session " + item_id);
    return {};
}

Status clear_failed(UploadQueue& queue) {
    auto n = on_store(queue, [](database::Store& s) { return database::take_failed_out_of_queue(s); });
    if (!n) return err(n.code(), "Failed to clear failed uploads: " + n.error());
    // Runs after the store has accepted the change. If the write fails, the early return above
    // leaves the tries in memory matching the rows that are still failed.
    queue.forget_failed();
    db_log("✓ Took all failed sessions out of the upload queue; they stay in the database");
    return {};
}

// Zero rows is a success here, unlike in retry_item: having no failed session to retry is a normal
// state.
Status retry_failed(const UploadQueue& queue) {
    auto n = on_store(queue, [](database::Store& s) { return database::clear_all_sync_failures(s); });
    if (!n) return err(n.code(), "Failed to retry failed uploads: " + n.error());
    db_log("✓ Retrying all failed sessions");
    return {};
}

// Takes the text from session.content when it is there, else from the file, and both branches must
// leave hash and size set for the duplicate checks below. Cheap checks come before the metadata
// extraction, which is wasted on a session that is skipped.
Status add_historical_session(UploadQueue& queue, const SessionInfo& session) {
    using validation::kMaxSessionBytes;
    std::string hash;
    std::uint64_t size = 0;
    std::optional<std::filesystem::path> resolved;
    if (session.content) {
        const auto& content = *session.content;
        // Content of exactly the maximum size passes. The test precedes validation and hashing so
        // that neither runs over an oversized text.
        if (content.size() > kMaxSessionBytes) {
            qlog("WARN", "⚠ Skipping historical upload: " + session.file_name + " (content size (" +
                             std::to_string(content.size()) + " bytes) exceeds maximum (" +
                             std::to_string(kMaxSessionBytes) + " bytes))");
            return {};
        }
        if (auto check = validation::validate_jsonl_timestamps(content, session.file_name); !check.valid) {
            qlog("WARN", "⚠ Skipping historical upload: " + session.file_name + " (" + check.reason + ")");
            return {};
        }
        hash = hashing::calculate_content_hash_sha256(content);
        size = content.size();
    } else {
        validation::ValidatedFile file;
        // A file that fails validation returns an error, whereas text that fails the timestamp
        // check below is a logged skip counted as success.
        KORVEL_TRY_ASSIGN(file, validation::validate_session_file(session.file_path.string()));
        // One read: the bytes checked are the bytes hashed, through the
        // path that was validated.
        auto text = file_io::read_file(file.path, kMaxSessionBytes);
        if (!text) return err(text.code(), "Failed to read file: " + text.error());
        if (!is_valid_utf8(*text)) return err(ErrorCode::InvalidInput, "Failed to read file: stream did not contain valid UTF-8");
        if (auto check = validation::validate_jsonl_timestamps(*text, file.path.string()); !check.valid) {
            qlog("WARN", "⚠ Skipping historical upload: " + session.file_name + " (" + check.reason + ")");
            return {};
        }
        hash = hashing::calculate_content_hash_sha256(*text);
        size = file.size;
        // The path is moved out last, after the read and the log text above have used it. It stays
        // empty in the content branch, where the upload has no file to open.
        resolved = std::move(file.path);
    }
    if (queue.has_uploaded_hash(hash)) {
        qlog("INFO", "⚡ Skipping duplicate historical upload: " + session.file_name + " (already uploaded)");
        return {};
    }
    // The hashes above are forgotten at a restart; the store remembers a
    // session synced as it stands now.
    if (queue.store() && !session.session_id.empty()) {
        auto state = database::get_session_sync_state(*queue.store(), session.session_id);
        // A failed read or an unknown session falls through and is queued. The sign is tested
        // before the cast, since -1 would turn into a huge unsigned size. A session synced at 5000
        // bytes that now has 5200 is queued again.
        if (state && *state && (*state)->synced && (*state)->file_size >= 0 &&
            static_cast<std::uint64_t>((*state)->file_size) == size) {
            qlog("INFO", "⚡ Skipping historical upload: " + session.file_name + " (already synced)");
            return {};
        }
    }

    // Starts as the scanned folder's name and is replaced when the working directory yields
    // metadata. Just the name is kept; the upload extracts the metadata again from item.cwd.
    std::string project_name = session.project_name;
    if (!session.cwd) {
        qlog("WARN", "⚠ No CWD available for session " + session.session_id +
                         " - cannot extract project metadata, using Claude folder name");
    } else {
        qlog("INFO", "📁 Extracting project metadata from CWD: " + *session.cwd + " (for session " +
                         session.session_id + ", Claude folder: " + session.project_name + ")");
        auto meta = project_metadata::extract_project_metadata(*session.cwd);
        if (meta) {
            qlog("INFO", "✓ Extracted project metadata: " + meta->name + " (type: " + meta->project_type +
                             ", git: " + meta->github_repo.value_or("none") + ") - will embed in upload payload");
            project_name = meta->name;
        } else {
            qlog("WARN", "⚠ Could not extract project metadata from " + *session.cwd + " (session " +
                             session.session_id + "): " + meta.error() + " - using Claude folder name instead");
        }
    }
    qlog("INFO", "📝 Creating upload item for session " + session.session_id + " with project name: " + project_name +
                     " (Claude folder: " + session.project_name + ")");

    UploadItem item;
    item.id = ids::new_uuid_v4();
    item.provider = session.provider;
    item.project_name = project_name;
    item.file_path = session.file_path.string();
    item.file_name = session.file_name;
    item.queued_at = queue.now();
    item.file_hash = hash;
    item.file_size = size;
    item.session_id = session.session_id;
    item.content = session.content;
    item.cwd = session.cwd;
    item.resolved_path = std::move(resolved);
    // A refusal to queue is not an error, so a repeated history scan can offer the same sessions
    // again.
    if (!queue.enqueue(std::move(item)))
        qlog("INFO", "⚡ Skipping historical upload: " + session.file_name + " (already queued)");
    return {};
}

}  // namespace korvel::upload_queue::queue_manager
