#include "database/recording.hpp"

#include <cstdio>

#include "database/sessions.hpp"
#include "json_util.hpp"
#include "logging.hpp"
#include "project_metadata.hpp"
#include "providers/session_file_facts.hpp"

namespace korvel::providers::db_helpers {
namespace {

using database::UtcTime;

void plog(const std::string& name, const char* level, const std::string& message) {
    (void)logging::log_provider_event(name, level, message);
}

std::string hms(const UtcTime& t) {
    std::int64_t day_secs = ((t.secs % 86400) + 86400) % 86400;
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", static_cast<int>(day_secs / 3600),
                  static_cast<int>(day_secs / 60 % 60), static_cast<int>(day_secs % 60));
    return buf;
}

std::string file_name_of(const std::filesystem::path& p) {
    std::string last;
    for (const auto& part : p) {
        std::string s = part.string();
        if (!s.empty() && s != "/" && s != ".") last = s;
    }
    if (last.empty() || last == ".." || !is_valid_utf8(last)) return "unknown.jsonl";
    return last;
}

}  // namespace

Status insert_session_immediately(database::Store& store, const std::string& provider, const std::string& project_name,
                                  const std::string& session_id, const std::filesystem::path& file_path,
                                  std::uint64_t file_size, const std::optional<std::string>& file_hash) {
    std::string file_name = file_name_of(file_path);
    SessionFileFacts facts = read_session_file_facts(provider, file_path);

    std::optional<std::string> cwd = facts.cwd;
    if (!facts.read_error && facts.has_lines && !cwd)
        plog("database", "DEBUG", "⚠ No CWD found in session file for provider " + provider);

    std::optional<std::string> branch, commit;
    if (cwd) {
        branch = project_metadata::extract_git_branch(*cwd);
        commit = project_metadata::extract_git_commit_hash(*cwd);
    }

    if (facts.read_error) {
        plog("database", "WARN", "⚠ Failed to read file for timing extraction: " + *facts.read_error);
        plog(provider, "WARN",
             "⚠ Could not extract session timing: " + *facts.read_error + " - will save session without timing data");
    } else if (!facts.has_lines) {
        plog("database", "WARN", "⚠ No lines found in file for timing extraction");
    }
    std::optional<std::int64_t> duration;
    if (facts.start && facts.end) duration = database::millis_between(*facts.start, *facts.end);

    database::NewSession row;
    row.provider = provider;
    row.project_name = project_name;
    row.session_id = session_id;
    row.file_name = file_name;
    row.file_path = to_valid_utf8(file_path.string());
    row.file_size = file_size;
    row.file_hash = file_hash;
    row.start = facts.start;
    row.end = facts.end;
    row.duration_ms = duration;
    row.cwd = cwd;
    row.git_branch = branch;
    row.first_commit = commit;
    row.latest_commit = commit;

    auto inserted = database::insert_session(store, row);
    if (inserted) {
        std::string summary = duration ? " | Start: " + hms(*facts.start) + ", End: " + hms(*facts.end) +
                                             ", Duration: " + std::to_string(*duration) + "ms"
                                       : std::string(" | No timing data extracted");
        plog(provider, "INFO", "💾 Session " + session_id + " saved to local database" + summary);
    } else {
        if (inserted.code() != ErrorCode::AlreadyExists) return std::move(inserted).take_error();
        plog(provider, "DEBUG", "Session " + session_id + " already exists, updating instead");
        database::SessionUpdate u;
        u.session_id = session_id;
        u.file_size = file_size;
        u.file_hash = file_hash;
        u.start = facts.start;
        u.end = facts.end;
        u.cwd = cwd;
        u.git_branch = branch;
        u.commit = commit;
        if (auto s = database::update_session(store, u); !s) return s;
        plog(provider, "DEBUG", "↻ Session " + session_id + " updated in database");
    }

    if (!cwd) return {};
    auto meta = project_metadata::extract_project_metadata(*cwd);
    if (!meta) {
        plog(provider, "DEBUG", "⚠ Could not extract project metadata from " + *cwd + ": " + meta.error());
        return {};
    }
    auto project_id =
        database::insert_or_get_project(store, meta->name, meta->github_repo, meta->cwd, meta->project_type);
    if (!project_id) {
        plog(provider, "WARN", "⚠ Failed to insert/get project: " + project_id.error());
        return {};
    }
    if (auto s = database::attach_session_to_project(store, session_id, *project_id); !s) {
        plog(provider, "WARN", "⚠ Failed to attach session to project: " + s.error());
        return {};
    }
    if (auto s = database::update_session_project_name(store, session_id, meta->name); !s)
        plog(provider, "WARN", "⚠ Failed to update session project_name: " + s.error());
    plog(provider, "DEBUG",
         "📁 Session " + session_id + " linked to project " + meta->name + " (" + meta->project_type + ")");
    return {};
}

std::vector<Status> record_sessions(database::Store& store, const std::vector<ObservedSession>& sessions) {
    std::vector<Status> out;
    out.reserve(sessions.size());
    for (const auto& s : sessions)
        out.push_back(insert_session_immediately(store, s.provider, s.project_name, s.session_id, s.file_path,
                                                 s.file_size, s.file_hash));
    return out;
}

}  // namespace korvel::providers::db_helpers
