/*
 * Turns stored session and metrics rows into request bodies and serialises them. The body builders
 * start from a shared set of fields and add what their own request needs, passing values through
 * small converters that turn an absent value into JSON null, so its key is still sent. The
 * finished tree then goes through one recursive writer, which formats reals itself and leaves
 * other scalars to the JSON library. Nothing here keeps state between calls, and malformed stored
 * text ends up as null or replaced characters instead of an error.
 */
#include "upload_queue/wire.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <vector>

#include "util/utf8.hpp"

namespace korvel::upload_queue::wire {
namespace {

// Days since 1970-01-01 to a proleptic Gregorian date (H. Hinnant's method).
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    // Counts from 0000-03-01 instead, so a leap day falls at the end of its year. Traced for
    // 2024-05-01: day 19844 becomes 739312, era 5, doe 8827, yoe 24, y 2024, doy 61, mp 2, and so
    // d 1 and m 5.
    z += 719468;
    // Division truncates toward zero, so a negative z is first lowered to make it round down: -1
    // gives era -1, not 0. That keeps doe within 0 to 146096, as the unsigned arithmetic below
    // needs.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months are numbered from March as 0; from there, each run of five months has 153 days, which
    // lets integer division find the month without a table.
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    // January and February close a year that began in March, so they belong to the next calendar
    // year.
    if (m <= 2) ++y;
}

// Rounds down where plain division rounds toward zero: floor_div(-1, 1000) is -1. Times before
// 1970 depend on this to get a remainder that is not negative.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// The calendar the server's reader accepts: years -262143 to 262142.
constexpr std::int64_t kMinYear = -262143, kMaxYear = 262142;

void dump_to(const json& v, std::string& out) {
    switch (v.type()) {
        case json::value_t::object: {
            out.push_back('{');
            bool first = true;
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (!first) out.push_back(',');
                first = false;
                // Wrapping the key as a JSON string gets it quoted and escaped like a value. The
                // replace handler matters here and below: the library's default throws on invalid
                // UTF-8.
                out += json(it.key()).dump(-1, ' ', false, json::error_handler_t::replace);
                out.push_back(':');
                dump_to(it.value(), out);
            }
            out.push_back('}');
            return;
        }
        case json::value_t::array: {
            out.push_back('[');
            bool first = true;
            for (const auto& e : v) {
                if (!first) out.push_back(',');
                first = false;
                dump_to(e, out);
            }
            out.push_back(']');
            return;
        }
        case json::value_t::number_float: {
            const double d = v.get<double>();
            // JSON has no spelling for NaN or infinity, and format_real expects a finite number.
            out += std::isfinite(d) ? format_real(d) : "null";
            return;
        }
        default: out += v.dump(-1, ' ', false, json::error_handler_t::replace);
    }
}

json metadata_json(const project_metadata::ProjectMetadata& m) {
    json o = json::object();
    o["cwd"] = m.cwd;
    o["detectedProjectType"] = m.project_type;
    o["gitRemoteUrl"] = text(m.github_repo);
    return o;
}

// Fields both session bodies carry.
json common_session_fields(const database::FullSessionRecord& row, const Project& project,
                           const std::optional<std::string>& rating) {
    json o = json::object();
    o["provider"] = row.provider;
    o["projectName"] = project.name;
    o["sessionId"] = row.session_id;
    o["fileName"] = row.file_name;
    o["sessionStartTime"] = time_text(row.session_start_time);
    o["sessionEndTime"] = time_text(row.session_end_time);
    o["durationMs"] = integer(row.duration_ms);
    o["processingStatus"] = row.processing_status;
    o["queuedAt"] = time_text(row.queued_at);
    o["processedAt"] = time_text(row.processed_at);
    o["coreMetricsStatus"] = row.core_metrics_status;
    o["coreMetricsProcessedAt"] = time_text(row.core_metrics_processed_at);
    o["assessmentStatus"] = row.assessment_status;
    o["assessmentCompletedAt"] = time_text(row.assessment_completed_at);
    o["assessmentRating"] = text(rating);
    o["aiModelSummary"] = text(row.ai_model_summary);
    o["aiModelQualityScore"] = integer(row.ai_model_quality_score);
    // Embedded as a JSON value, not as a quoted string holding JSON.
    o["aiModelMetadata"] = parsed_json(row.ai_model_metadata);
    o["aiModelPhaseAnalysis"] = parsed_json(row.ai_model_phase_analysis);
    // Without metadata the key is left out altogether, not sent as null.
    if (project.metadata) o["projectMetadata"] = metadata_json(*project.metadata);
    return o;
}

// The 42 keys both metrics forms share.
json shared_metrics(const database::SessionMetrics& m) {
    // Keep token and context values out of here: metrics_only_body sends this object as it stands,
    // while metrics_object adds those 12 keys on top.
    json o = json::object();
    o["sessionId"] = m.session_id;
    o["provider"] = m.provider;
    o["responseLatencyMs"] = real(m.response_latency_ms);
    o["taskCompletionTimeMs"] = real(m.task_completion_time_ms);
    o["readWriteRatio"] = real(m.read_write_ratio);
    o["inputClarityScore"] = real(m.input_clarity_score);
    o["interruptionRate"] = real(m.interruption_rate);
    o["sessionLengthMinutes"] = real(m.session_length_minutes);
    o["taskSuccessRate"] = real(m.task_success_rate);
    o["processQualityScore"] = real(m.process_quality_score);
    o["gitLinesReadPerLineChanged"] = real(m.git_lines_read_per_line_changed);
    o["gitReadsPerFileChanged"] = real(m.git_reads_per_file_changed);
    o["gitLinesChangedPerMinute"] = real(m.git_lines_changed_per_minute);
    o["gitLinesChangedPerToolUse"] = real(m.git_lines_changed_per_tool_use);
    o["performanceTotalResponses"] = integer(m.performance_total_responses);
    o["readOperations"] = integer(m.read_operations);
    o["writeOperations"] = integer(m.write_operations);
    o["totalUserMessages"] = integer(m.total_user_messages);
    o["errorCount"] = integer(m.error_count);
    o["recoveryAttempts"] = integer(m.recovery_attempts);
    o["fatalErrors"] = integer(m.fatal_errors);
    o["totalInterruptions"] = integer(m.total_interruptions);
    o["engagementTotalResponses"] = integer(m.engagement_total_responses);
    o["iterationCount"] = integer(m.iteration_count);
    o["overTopAffirmations"] = integer(m.over_top_affirmations);
    o["successfulOperations"] = integer(m.successful_operations);
    o["totalOperations"] = integer(m.total_operations);
    o["exitPlanModeCount"] = integer(m.exit_plan_mode_count);
    o["todoWriteCount"] = integer(m.todo_write_count);
    o["gitTotalFilesChanged"] = integer(m.git_total_files_changed);
    o["gitLinesAdded"] = integer(m.git_lines_added);
    o["gitLinesRemoved"] = integer(m.git_lines_removed);
    o["gitLinesModified"] = integer(m.git_lines_modified);
    o["gitNetLinesChanged"] = integer(m.git_net_lines_changed);
    o["totalLinesRead"] = integer(m.total_lines_read);
    o["usedPlanMode"] = boolean(m.used_plan_mode);
    o["usedTodoTracking"] = boolean(m.used_todo_tracking);
    o["lastErrorMessage"] = text(m.last_error_message);
    o["errorTypes"] = list_text(m.error_types);
    o["overTopAffirmationsPhrases"] = list_text(m.over_top_affirmations_phrases);
    o["improvementTips"] = list_text(m.improvement_tips);
    o["customMetrics"] = parsed_json(m.custom_metrics);
    return o;
}

}  // namespace

std::string time_text(std::int64_t millis) {
    // Both remainders come out non-negative even before 1970. For -1: secs is -1 and ms 999, then
    // days is -1 and sod 86399, giving 1969-12-31T23:59:59.999+00:00.
    const std::int64_t secs = floor_div(millis, 1000), ms = millis - secs * 1000;
    const std::int64_t days = floor_div(secs, 86400), sod = secs - days * 86400;
    std::int64_t y = 0;
    unsigned m = 0, d = 0;
    civil_from_days(days, y, m, d);
    // A 64-bit millisecond count reaches far beyond these years, so this can happen; the result is
    // an empty string, while an absent time gives null.
    if (y < kMinYear || y > kMaxYear) return "";
    char year[32];
    // Years of up to four digits go out bare; others carry a sign, with at least four digits:
    // 12000 becomes +12000 and -5 becomes -0005.
    if (y >= 0 && y <= 9999)
        std::snprintf(year, sizeof year, "%04lld", static_cast<long long>(y));
    else
        std::snprintf(year, sizeof year, "%c%04lld", y < 0 ? '-' : '+', static_cast<long long>(y < 0 ? -y : y));
    char buf[96];
    std::snprintf(buf, sizeof buf, "%s-%02u-%02uT%02d:%02d:%02d", year, m, d, static_cast<int>(sod / 3600),
                  static_cast<int>(sod / 60 % 60), static_cast<int>(sod % 60));
    std::string out = buf;
    if (ms != 0) {
        std::snprintf(buf, sizeof buf, ".%03d", static_cast<int>(ms));
        out += buf;
    }
    return out + "+00:00";
}

json time_text(const std::optional<std::int64_t>& millis) { return millis ? json(time_text(*millis)) : json(nullptr); }
json integer(const std::optional<std::int64_t>& v) { return v ? json(*v) : json(nullptr); }
// Non-finite values become null already in the tree, before the writer sees them.
json real(const std::optional<double>& v) { return v && std::isfinite(*v) ? json(*v) : json(nullptr); }
json boolean(const std::optional<std::int64_t>& v) { return v ? json(*v != 0) : json(nullptr); }
json text(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

json parsed_json(const std::optional<std::string>& v) {
    if (!v) return nullptr;
    auto parsed = parse_json_lenient(*v);
    return parsed ? std::move(parsed).value() : json(nullptr);
}

json list_text(const std::optional<std::string>& v) {
    if (!v) return nullptr;
    json out = json::array();
    std::string_view rest = *v;
    // Each piece is stored before the test for a further comma, so the last one is kept even when
    // empty: "a," gives ["a",""] and an empty string gives [""].
    for (;;) {
        auto comma = rest.find(',');
        out.push_back(std::string(trim_unicode(rest.substr(0, comma))));
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return out;
}

json integer_list(const std::optional<std::string>& v) {
    if (!v) return nullptr;
    auto parsed = parse_json_lenient(*v);
    if (!parsed || !parsed->is_array()) return nullptr;
    json out = json::array();
    for (const auto& e : *parsed) {
        // is_number_integer is also true for unsigned values, hence the second test. The parser
        // stores -3 as signed and 12 as unsigned, so both branches are needed for ordinary lists.
        if (e.is_number_integer() && !e.is_number_unsigned())
            out.push_back(e.get<std::int64_t>());
        else if (e.is_number_unsigned() && e.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
            out.push_back(static_cast<std::int64_t>(e.get<std::uint64_t>()));
        else
            return nullptr;
    }
    return out;
}

// Takes the shortest round-trip digits and exponent from to_chars, then places the decimal point
// itself. `d` must be finite, which dump_to checks first.
std::string format_real(double d) {
    char buf[96];
    auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    std::string out;
    if (!sci.empty() && sci.front() == '-') {
        out.push_back('-');
        sci.remove_prefix(1);
    }
    const auto e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e))
        if (c != '.') digits.push_back(c);
    int exp = 0;
    std::string_view es = sci.substr(e + 1);
    // from_chars does not accept a leading plus; left in place, it would make the parse fail and
    // `exp` stay 0.
    if (!es.empty() && es.front() == '+') es.remove_prefix(1);
    std::from_chars(es.data(), es.data() + es.size(), exp);
    const int length = static_cast<int>(digits.size());
    const int kk = exp + 1;  // where the decimal point goes, counted from the first digit
    const int k = kk - length;
    // Whole numbers with up to 16 digits are padded with zeros and keep ".0": 5.0 has digits "5",
    // kk 1 and k 0; 1e15 has kk 16. 1e16 has kk 17 and falls through to the exponent form.
    if (k >= 0 && kk <= 16) {
        out += digits + std::string(static_cast<std::size_t>(k), '0') + ".0";
    } else if (kk > 0 && kk <= 16) {
        out += digits.substr(0, static_cast<std::size_t>(kk)) + "." + digits.substr(static_cast<std::size_t>(kk));
    } else if (kk > -5 && kk <= 0) {
        out += "0." + std::string(static_cast<std::size_t>(-kk), '0') + digits;
    } else if (length == 1) {
        out += digits + "e" + std::to_string(kk - 1);
    } else {
        // 1.5e-7 has digits "15" and kk -6, so the exponent written is kk - 1, or -7.
        out += digits.substr(0, 1) + "." + digits.substr(1) + "e" + std::to_string(kk - 1);
    }
    return out;
}

// Bodies should be serialised here and not with the library's own dump, which lays out reals
// differently.
std::string dump(const json& v) {
    std::string out;
    dump_to(v, out);
    return out;
}

json metrics_object(const database::SessionMetrics& m) {
    json o = shared_metrics(m);
    o["contextUtilizationPercent"] = real(m.context_utilization_percent);
    o["avgTokensPerMessage"] = real(m.avg_tokens_per_message);
    o["totalInputTokens"] = integer(m.total_input_tokens);
    o["totalOutputTokens"] = integer(m.total_output_tokens);
    o["totalCacheCreated"] = integer(m.total_cache_created);
    o["totalCacheRead"] = integer(m.total_cache_read);
    o["contextLength"] = integer(m.context_length);
    o["contextWindowSize"] = integer(m.context_window_size);
    o["compactEventCount"] = integer(m.compact_event_count);
    o["messagesUntilFirstCompact"] = integer(m.messages_until_first_compact);
    o["contextImprovementTips"] = list_text(m.context_improvement_tips);
    o["compactEventSteps"] = integer_list(m.compact_event_steps);
    return o;
}

json upload_v2_body(const database::FullSessionRecord& row, const Project& project, const std::string& file_hash,
                    std::uint64_t file_size, const std::optional<std::string>& rating,
                    const std::optional<database::SessionMetrics>& metrics) {
    json o = common_session_fields(row, project, rating);
    o["filePath"] = row.file_path;
    o["fileHash"] = file_hash;
    // The size comes from the caller, together with the hash, and not from the row, whose stored
    // size may describe other bytes; session_metadata_body, which carries no hash, uses the row's.
    o["fileSize"] = file_size;
    o["gitBranch"] = text(row.git_branch);
    o["firstCommitHash"] = text(row.first_commit_hash);
    o["latestCommitHash"] = text(row.latest_commit_hash);
    // With no metrics the key is absent, not null.
    if (metrics) o["metrics"] = metrics_object(*metrics);
    return o;
}

json session_metadata_body(const database::FullSessionRecord& row, const Project& project,
                           const std::optional<std::string>& rating) {
    json o = common_session_fields(row, project, rating);
    o["fileSize"] = row.file_size;
    return o;
}

json metrics_only_body(const database::SessionMetrics& m) {
    json o = json::object();
    // json::array makes the one-element list explicit; the server gets an array even for a single
    // session.
    o["metrics"] = json::array({shared_metrics(m)});
    return o;
}

}  // namespace korvel::upload_queue::wire
