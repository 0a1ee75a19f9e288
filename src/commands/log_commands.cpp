/*
 * Serves the log commands: provider and application logs go through the logging module, while the
 * activity log is handled here as JSON lines, one file per UTC day in the "logs" folder of the
 * config directory. The activity writer and reader share nothing in memory, only those files and
 * their layout. The writer appends one line per entry; the reader takes file names in descending
 * order and each file from its end, so the newest entries come first and a limit cuts off the
 * oldest.
 */
#include "commands/log_commands.hpp"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

#include "logging.hpp"
#include "net/url_policy.hpp"
#include "providers/registry.hpp"
#include "settings.hpp"
#include "util/file_io.hpp"
#include "util/line_reader.hpp"
#include "util/timestamp.hpp"
#include "util/utf8.hpp"
#include "activity_log_entry.hpp"
#include "log_entry.hpp"

namespace korvel::commands {

Result<ojson> get_provider_logs(const Args& a, CommandContext&) {
    const std::string name = a.string("provider");
    const auto* p = providers::find_provider(name);
    // A name the registry does not hold is no error at this point: its log is read with a null
    // converter.
    auto entries = logging::read_provider_logs(name, a.opt_unsigned("maxLines"), p ? p->convert_log_line : nullptr);
    if (!entries) return std::move(entries).take_error();
    ojson out = ojson::array();
    for (const auto& e : *entries) out.push_back(logging::to_json(e));
    return out;
}

Result<ojson> log_updater_event_command(const Args& a, CommandContext&) {
    auto s = logging::log_provider_event("updater", a.string("level"), a.string("message"), a.opt_any("details"));
    if (!s) return std::move(s).take_error();
    return ojson(nullptr);
}

Result<ojson> log_ai_failure_command(const Args& a, CommandContext&) {
    // Keys are taken out before control characters are replaced and the text is cut; a key changed
    // or split by those steps would no longer match as a whole, and a part of it could be stored.
    std::string text = a.string("message");
    // A service may quote the key it refused; the interface's own text
    // could carry it too. What is stored is what is left out.
    if (auto keys = config::load_ai_keys())
        for (const auto& key : {keys->claude, keys->gemini})
            if (key) text = net::redact_credential(std::move(text), *key);
    // One line of the log, of a bounded length, cut between characters.
    std::replace_if(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }, ' ');
    if (text.size() > kMaxAiFailureBytes) {
        // text[cut] is the first byte to be dropped. If it continues a character, cut moves back
        // to that character's lead byte, which is dropped too: for a three-byte character at 4095
        // to 4097, cut goes from 4096 to 4095. The dots come on top, so at most 4099 bytes remain.
        std::size_t cut = kMaxAiFailureBytes;
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
        text.resize(cut);
        text += "...";
    }
    std::vector<logging::Field> fields;
    if (auto id = a.opt_string("sessionId")) fields.push_back({"session_id", *id});
    logging::app_log(logging::Level::Warn, "korvel_desktop::ai", "AI run failed: " + text, fields);
    return ojson(nullptr);
}

}  // namespace korvel::commands

namespace korvel::commands {
namespace {

namespace fs = std::filesystem;

// A day's file is never this large in practice; no more of a file's newest
// lines is read.
constexpr std::uint64_t kMaxActivityFileBytes = 64ull << 20;

// O_APPEND puts each write at the file's current end, and O_NOFOLLOW makes the open fail when the
// file name itself is a symbolic link. The caller supplies the line break.
Status append_line(const fs::path& path, const std::string& line) {
    file_io::Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666));
    auto failed = [&](int e) { return err(errno_code(e), "Failed to write " + path_text(path) + ": " + errno_text(e)); };
    if (!fd) return failed(errno);
    if (int e = file_io::write_fully(fd.get(), line)) return failed(e);
    return {};
}

}  // namespace

Result<ojson> add_activity_log_command(const Args& a, CommandContext& ctx) {
    ActivityLogEntry entry = a.activity_log_entry("entry");
    // Must come before the append: O_CREAT makes a missing file but not a missing folder.
    KORVEL_TRY(config::ensure_logs_dir());
    fs::path dir;
    KORVEL_TRY_ASSIGN(dir, config::get_config_dir());
    // The day is that of writing, in UTC, whatever time the entry itself carries: 23:30 on 1 March
    // at UTC-5 lands in the file of 2 March.
    const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(ctx.state->clock->now());
    const fs::path file = dir / "logs" / (format_utc_date(now) + ".jsonl");
    // A compact dump escapes line breaks inside strings, so an entry stays on one line, as the
    // reader expects.
    KORVEL_TRY(append_line(file, dump_compact(to_json(entry)) + "\n"));
    return ojson(nullptr);
}

Result<ojson> get_activity_logs_command(const Args& a, CommandContext&) {
    fs::path dir;
    KORVEL_TRY_ASSIGN(dir, config::get_config_dir());
    dir /= "logs";
    // A limit can only lower the cap: 250000 gives 100000, none gives 100000, and 0 gives an empty
    // answer.
    const auto limit = a.opt_unsigned("limit");
    const std::size_t cap = limit ? static_cast<std::size_t>(std::min<std::uint64_t>(*limit, kMaxActivityEntries))
                                  : kMaxActivityEntries;
    ojson out = ojson::array();
    std::error_code ec;
    if (!fs::exists(dir, ec) || cap == 0) return out;
    std::vector<fs::path> files;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().extension() == ".jsonl") files.push_back(it->path());
    // Descending path order is newest day first only while the names sort as their dates do.
    std::sort(files.begin(), files.end(), [](const fs::path& x, const fs::path& y) { return y < x; });
    for (const auto& f : files) {
        auto file = file_io::open_regular(f);
        if (!file) continue;
        // Newest first, from the end back, a line at a time: a long line or
        // a NUL run a crash left is passed over, the entries before it kept.
        lines::ReverseLineReader reader(file->fd.get(), 0, file->size);
        // Counted per file, with one byte added for each line break. Reaching the bound gives up
        // the older lines of this file only; the next file starts again from zero.
        std::uint64_t taken = 0;
        for (;;) {
            auto l = reader.next();
            if (!l || !*l) break;
            std::string_view line = (*l)->text;
            taken += line.size() + 1;
            if (taken > kMaxActivityFileBytes) break;
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            if (!is_valid_utf8(line)) continue;
            auto v = parse_json_strict(line);
            if (!v) continue;
            auto e = activity_log_entry_from_json(*v);
            if (!e) continue;
            out.push_back(to_json(*e));
            // The cap counts accepted entries over all files, so skipped lines use up none of it.
            if (out.size() >= cap) return out;
        }
    }
    return out;
}

}  // namespace korvel::commands
