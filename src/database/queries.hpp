#pragma once
// Reads and small writes of the store: upload state, projects, ratings and
// the rows the uploads send.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "database/store.hpp"
#include "error.hpp"

namespace korvel::database {

struct UnsyncedSession {
    std::string id, provider, project_name, session_id, file_name, file_path;
    std::int64_t file_size = 0;
    std::optional<std::string> cwd;
    std::optional<std::int64_t> session_start_time, session_end_time;
};

struct FailedSession {
    std::string id, provider, project_name, session_id, file_name, file_path;
    std::int64_t file_size = 0;
    std::optional<std::string> cwd;
    std::string sync_failed_reason;
    std::optional<std::int64_t> session_start_time;
};

// Sessions ready to upload (both times known, not synced, not failed), oldest
// first, kept only where the provider's sync mode allows it; the first
// `limit` of them after the first `offset` when given.
Result<std::vector<UnsyncedSession>> get_unsynced_sessions(Store& store,
                                                           std::optional<std::size_t> limit = std::nullopt,
                                                           std::size_t offset = 0);
// How many sessions get_unsynced_sessions lists (pending) and how many have a
// failure reason (failed), from the counts the schema keeps per provider:
// a read of a few rows however long the history.
struct UploadCounts {
    std::uint64_t pending = 0, failed = 0;
};
Result<UploadCounts> get_upload_counts(Store& store);
// What a newer recording, rating or metrics write changes about a session:
// taken before an upload, compared when it is marked synced. Absent when
// there is no such session.
Result<std::optional<std::string>> get_session_fingerprint(Store& store, const std::string& session_id);
// Marks the session synced only while its fingerprint is still
// `fingerprint`, in one hold of the connection. false: it changed meanwhile
// (or is gone) and stays unsynced, so it is uploaded again.
Result<bool> mark_session_synced_if_unchanged(Store& store, const std::string& session_id,
                                              const std::string& fingerprint);
Status mark_session_sync_failed(Store& store, const std::string& session_id, const std::string& reason);
// Marks the session failed only while its fingerprint is still `fingerprint`.
// false: it changed during the attempt and stays unsynced, so its new
// content gets fresh tries.
Result<bool> mark_session_sync_failed_if_unchanged(Store& store, const std::string& session_id,
                                                   const std::string& reason, const std::string& fingerprint);
// Where a session stands with the server; absent when there is no such row.
struct SyncState {
    bool synced = false, failed = false;
    std::int64_t file_size = 0;
};
Result<std::optional<SyncState>> get_session_sync_state(Store& store, const std::string& session_id);
// Newest first; the first `limit` after the first `offset` when given.
Result<std::vector<FailedSession>> get_failed_sessions(Store& store, std::optional<std::size_t> limit = std::nullopt,
                                                       std::size_t offset = 0);

// What the upload queue's page changes; each answers the rows changed.
// synced_to_server 2: taken out of the queue by the user. The session stays
// with its metrics and ratings; recording it again, rating it or processing
// it keeps it out, and only queueing it from the session list (0) puts it back.
Result<int> take_out_of_queue_by_row_id(Store& store, const std::string& row_id);
// Every failed session, the same way.
Result<int> take_failed_out_of_queue(Store& store);
// Makes a failed session (by row id) unsynced and not failed, so it goes again.
Result<int> clear_sync_failure(Store& store, const std::string& row_id);
Result<int> clear_all_sync_failures(Store& store);
// The same by session id, for a session still failed and in the queue.
Result<int> clear_session_sync_failure(Store& store, const std::string& session_id);

struct ProjectWithCount {
    std::string id, name;
    std::optional<std::string> github_repo;
    std::string cwd, project_type;
    std::int64_t created_at = 0, updated_at = 0, session_count = 0;
};

// Most recently updated first.
Result<std::vector<ProjectWithCount>> get_all_projects(Store& store);
// Absent when there is no such project or it cannot be read.
Result<std::optional<ProjectWithCount>> get_project_by_id(Store& store, const std::string& project_id);

// Stores a one-click rating (unchecked text) and marks the session for upload.
Status quick_rate_session(Store& store, const std::string& session_id, const std::string& rating);
// Absent when the session has no rating; a failed read is an error.
Result<std::optional<std::string>> get_session_rating(Store& store, const std::string& session_id);
// Whether the session's row was only ever read from history; false for an unknown id.
Result<bool> is_session_recorded_from_history(Store& store, const std::string& session_id);

struct FullSessionRecord {
    std::string session_id, provider, project_name, file_name, file_path;
    std::int64_t file_size = 0;
    std::optional<std::int64_t> session_start_time, session_end_time, duration_ms;
    std::string processing_status;
    std::optional<std::int64_t> queued_at, processed_at;
    std::string core_metrics_status;
    std::optional<std::int64_t> core_metrics_processed_at;
    std::string assessment_status;
    std::optional<std::int64_t> assessment_completed_at;
    std::optional<std::string> ai_model_summary;
    std::optional<std::int64_t> ai_model_quality_score;
    std::optional<std::string> ai_model_metadata, ai_model_phase_analysis, git_branch, first_commit_hash,
        latest_commit_hash;
};

struct SessionMetrics {
    std::string session_id, provider;
    std::optional<double> response_latency_ms, task_completion_time_ms;
    std::optional<std::int64_t> performance_total_responses;
    std::optional<double> read_write_ratio, input_clarity_score;
    std::optional<std::int64_t> read_operations, write_operations, total_user_messages, error_count;
    std::optional<std::string> error_types, last_error_message;
    std::optional<std::int64_t> recovery_attempts, fatal_errors;
    std::optional<double> interruption_rate, session_length_minutes;
    std::optional<std::int64_t> total_interruptions, engagement_total_responses;
    std::optional<double> task_success_rate;
    std::optional<std::int64_t> iteration_count;
    std::optional<double> process_quality_score;
    std::optional<std::int64_t> used_plan_mode, used_todo_tracking, over_top_affirmations, successful_operations,
        total_operations, exit_plan_mode_count, todo_write_count;
    std::optional<std::string> over_top_affirmations_phrases, improvement_tips, custom_metrics;
    std::optional<std::int64_t> git_total_files_changed, git_lines_added, git_lines_removed, git_lines_modified,
        git_net_lines_changed;
    std::optional<double> git_lines_read_per_line_changed, git_reads_per_file_changed, git_lines_changed_per_minute,
        git_lines_changed_per_tool_use;
    std::optional<std::int64_t> total_lines_read, total_input_tokens, total_output_tokens, total_cache_created,
        total_cache_read, context_length, context_window_size;
    std::optional<double> context_utilization_percent;
    std::optional<std::int64_t> compact_event_count;
    std::optional<std::string> compact_event_steps;
    std::optional<std::int64_t> messages_until_first_compact;
    std::optional<double> avg_tokens_per_message;
    std::optional<std::string> context_improvement_tips;
};

// Absent when no row matches; a failed read (engine or conversion) is an
// error the caller can retry on.
Result<std::optional<FullSessionRecord>> get_full_session_by_id(Store& store, const std::string& session_id);
Result<std::optional<SessionMetrics>> get_session_metrics(Store& store, const std::string& session_id);

}  // namespace korvel::database
