#include "commands/session_commands.hpp"

#include <nlohmann/json.hpp>

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>

#include "context_files.hpp"
#include "database/queries.hpp"
#include "database/session_admin.hpp"
#include "git_diff.hpp"
#include "logging.hpp"
#include "providers/homes.hpp"
#include "providers/registry.hpp"
#include "providers/session_paths.hpp"
#include "settings.hpp"
#include "upload_queue/encoding.hpp"
#include "util/file_io.hpp"
#include "util/line_reader.hpp"
#include "util/utf8.hpp"

namespace korvel::commands {
namespace {

// The longest transcripts seen are tens of megabytes; the interface holds
// the text and its parsed form at once.
constexpr std::uint64_t kMaxTranscriptBytes = 256ull << 20;

Result<std::string> canonical(const std::string& path) {
    char resolved[PATH_MAX];
    if (!::realpath(path.c_str(), resolved)) return errno_error(errno);
    return std::string(resolved);
}

Error read_failure(const Args& a, const std::string& why, ErrorCode code = ErrorCode::Other) {
    return err(code, "Failed to read session file for " + a.string("provider") + ": " + why);
}

// The file a session's content may be read from, opened: the one recorded
// for it, or for a session not recorded yet (a history scan's) the one
// named; either way only inside the provider's trees.
Result<providers::OpenSessionFile> session_file(const Args& a, CommandContext& ctx) {
    const std::string file_path = a.string("filePath");
    const std::string session_id = a.string("sessionId");
    auto real = canonical(file_path);
    if (!real) return read_failure(a, real.error());
    auto recorded = database::get_session_file(*ctx.state->store, session_id);
    if (!recorded) return read_failure(a, recorded.error());
    std::string provider;  // any provider's, for a file not recorded yet
    if (*recorded) {
        auto expected = canonical((*recorded)->file_path);
        if (!expected || *expected != *real)
            return read_failure(a, file_path + " is not the file recorded for session " + session_id,
                                ErrorCode::InvalidInput);
        provider = (*recorded)->provider;
    }
    auto opened = providers::open_session_file(provider, file_path);
    if (!opened) {
        logging::app_log(logging::Level::Warn, "korvel_desktop::commands", "Refused to read a session file",
                         {{"session", session_id}, {"error", opened.error()}});
        return read_failure(a, opened.error(), opened.code() == ErrorCode::InvalidInput ? ErrorCode::InvalidInput
                                                                                         : ErrorCode::Other);
    }
    return opened;
}

// get_session_content's one other form: the text gzipped, then Base64.
constexpr const char* kPackedEncoding = "gzip-base64";

// Each end of a long transcript the preview gives: a first screen of
// messages either way round, read in a few milliseconds.
constexpr std::size_t kPreviewBytes = 256u << 10;

}  // namespace

Result<ojson> clear_all_sessions(const Args&, CommandContext& ctx) {
    auto counts = database::clear_all_sessions(*ctx.state->store);
    if (!counts) return std::move(counts).take_error();
    const auto sessions = [](auto n) { return std::to_string(n) + (n == 1 ? " session" : " sessions"); };
    std::string text = "Cleared " + std::to_string(counts->metrics) + " session metrics and " + sessions(counts->sessions) +
                       " from database";
    if (counts->kept > 0)
        text += "; kept " + std::to_string(counts->kept) +
                (counts->kept == 1 ? " rated session with its rating" : " rated sessions with their ratings");
    // Mirrored to the application log; stdout belongs to the protocol.
    (void)logging::log_provider_event("system", "INFO", text);
    return ojson(text);
}

Result<ojson> get_session_content(const Args& a, CommandContext& ctx) {
    auto fail = [&](const std::string& why) { return read_failure(a, why); };
    const auto encoding = a.opt_string("encoding");
    if (encoding && *encoding != kPackedEncoding)
        return read_failure(a, "Unknown content encoding: " + *encoding, ErrorCode::InvalidInput);
    auto opened = session_file(a, ctx);
    if (!opened) return std::move(opened).take_error();
    const std::string real_path = opened->resolved.string();
    const std::string* real = &real_path;
    file_io::OpenFile* file = &opened->file;
    // Line by line: a line past the bound (a NUL run a crash left, a sparse
    // file) is left out, so such a file still shows what it holds; what is
    // returned stays within the transcript bound. A few bad bytes must not
    // hide the rest: each invalid sequence becomes U+FFFD (a line break is
    // never inside one, so line by line gives what the whole text would).
    auto too_large = [&](std::uint64_t n) {
        return read_failure(a,
                            *real + ": File too large: " + std::to_string(n) + " bytes (limit " +
                                std::to_string(kMaxTranscriptBytes) + ")",
                            ErrorCode::Limit);
    };
    std::string text;
    text.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(file->size, kMaxTranscriptBytes)));
    lines::LineReader reader(file->fd.get(), 0, file->size);
    for (;;) {
        auto l = reader.next();
        if (!l) return fail(l.error());
        if (!*l) break;
        std::string_view line = (*l)->text;
        std::string valid;
        if (!is_valid_utf8(line)) line = valid = to_valid_utf8(line);
        if (text.size() + line.size() + 1 > kMaxTranscriptBytes) return too_large(file->size);
        text += line;
        if ((*l)->ended) text += '\n';
    }
    if (reader.skipped())
        logging::app_log(logging::Level::Warn, "korvel_desktop::commands",
                         lines::skipped_lines_text(*real, reader.skipped()));
    if (!encoding) return ojson(std::move(text));
    // Packed, the answer is a seventh or less of the text: every copy on the
    // way to the page (the window's main thread, the web process, a worker)
    // costs that much less. Level 1: this runs once per session of an import.
    auto packed = upload_queue::compression::compress_file_content(text, 1);
    if (!packed) return fail(packed.error());
    std::string().swap(text);
    return ojson(upload_queue::base64_encode(*packed));
}

Result<ojson> get_session_content_preview(const Args& a, CommandContext& ctx) {
    auto fail = [&](const std::string& why) { return read_failure(a, why); };
    auto opened = session_file(a, ctx);
    if (!opened) return std::move(opened).take_error();
    file_io::OpenFile* file = &opened->file;
    const std::uint64_t size = file->size;
    std::string head, tail;
    const bool complete = size <= 2 * kPreviewBytes;
    if (complete) {
        auto all = file_io::read_at(file->fd.get(), 0, static_cast<std::size_t>(size));
        if (!all) return fail(all.error());
        head = std::move(*all);
    } else {
        // Whole lines only: the first ones up to the last line break of the
        // first part, the last ones after the first line break of the last.
        auto first = file_io::read_at(file->fd.get(), 0, kPreviewBytes);
        if (!first) return fail(first.error());
        auto last = file_io::read_at(file->fd.get(), size - kPreviewBytes, kPreviewBytes);
        if (!last) return fail(last.error());
        auto cut = first->rfind('\n');
        head = cut == std::string::npos ? std::string() : first->substr(0, cut + 1);
        auto from = last->find('\n');
        tail = from == std::string::npos ? std::string() : last->substr(from + 1);
    }
    // Both ends start and stop at line breaks, so this is what the whole content gives.
    if (!is_valid_utf8(head)) head = to_valid_utf8(head);
    if (!is_valid_utf8(tail)) tail = to_valid_utf8(tail);
    return ojson{{"head", std::move(head)}, {"tail", std::move(tail)}, {"size", size}, {"complete", complete}};
}

Result<ojson> open_folder_in_os(const Args& a, CommandContext& ctx) {
    std::string path = a.string("path");
    auto refuse = [&](const std::string& why) { return err(ErrorCode::InvalidInput, "Failed to open folder: " + why); };
    // An absolute path can never be read by the opener as an option.
    if (path.empty() || path.front() != '/') return refuse("Not an absolute path: " + path);
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return refuse("Directory does not exist: " + path);
    if (!S_ISDIR(st.st_mode)) return refuse("Not a directory: " + path);
    auto real = canonical(path);
    if (!real) return refuse(real.error());
    if (auto s = ctx.state->launch({"xdg-open", *real}); !s) return err("Failed to open folder: " + s.error());
    return ojson(nullptr);
}

Result<ojson> get_session_git_diff(const Args& a, CommandContext& ctx) {
    // Without the session's id the command cannot know where its row came from.
    bool from_history = false;
    if (auto id = a.opt_string("sessionId")) {
        auto known = database::is_session_recorded_from_history(*ctx.state->store, *id);
        if (!known) return std::move(known).take_error();
        from_history = *known;
    }
    auto diffs = git_diff::get_commit_diff(a.string("cwd"), a.string("firstCommitHash"), a.string("latestCommitHash"),
                                           a.boolean("isActive"), a.opt_integer("sessionStartTime"),
                                           a.opt_integer("sessionEndTime"), {}, from_history);
    if (!diffs) return std::move(diffs).take_error();
    ojson out = ojson::array();
    for (const auto& d : *diffs) out.push_back(git_diff::to_json(d));
    return out;
}

Result<ojson> scan_context_files(const Args& a, CommandContext&) {
    auto files = context_files::scan_context_files(a.string("cwd"), providers::context_file_names());
    if (!files) return std::move(files).take_error();
    ojson out = ojson::array();
    for (const auto& f : *files) out.push_back(context_files::to_json(f));
    return out;
}

}  // namespace korvel::commands
