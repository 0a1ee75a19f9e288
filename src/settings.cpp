/*
 * Turns the settings records into JSON and back, and keeps them as files in the config folder. A
 * save builds the text, reads it back as a record and only then takes the store lock and writes; a
 * load takes the same lock, reads, parses strictly and hands the value to the record's reader. A
 * file that is absent loads as the default record, not as an error. Provider files are handled
 * more strictly than the others: links are refused, and an unreadable file is moved aside before
 * another takes its place.
 */
#include "settings.hpp"

#include <nlohmann/json.hpp>

#include "activity_log_entry.hpp"
#include "providers/catalog.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <sstream>

#include "logging.hpp"
#include "util/file_io.hpp"

namespace korvel {

bool is_provider_id(std::string_view id) { return providers::find_provider_facts(id) != nullptr; }

// An absent value is written as null instead of being left out, so a record has the same keys
// whatever is set.
static void put_opt(ojson& o, const char* key, const std::optional<std::string>& v) {
    if (v)
        o[key] = *v;
    else
        o[key] = nullptr;
}

// The match is exact, case included: "metrics only" gives Nothing, so a mistyped text uploads
// nothing.
SyncMode sync_mode_of(std::string_view text) {
    if (text == "Transcript and Metrics") return SyncMode::TranscriptAndMetrics;
    if (text == "Metrics Only") return SyncMode::MetricsOnly;
    return SyncMode::Nothing;
}

// The keys must stay those that korvel_config_from_json reads. That reader passes over unknown
// keys, so a name changed on one side only would lose the value at the next load without an error.
ojson to_json(const KorvelConfig& c) {
    ojson o = ojson::object();
    put_opt(o, "apiKey", c.apiKey);
    put_opt(o, "serverUrl", c.serverUrl);
    put_opt(o, "username", c.username);
    put_opt(o, "name", c.name);
    put_opt(o, "avatarUrl", c.avatarUrl);
    put_opt(o, "tenantId", c.tenantId);
    put_opt(o, "tenantName", c.tenantName);
    return o;
}

ojson to_json(const ProviderConfig& c) {
    ojson o = ojson::object();
    o["enabled"] = c.enabled;
    o["homeDirectory"] = c.homeDirectory;
    o["projectSelection"] = c.projectSelection;
    o["selectedProjects"] = c.selectedProjects;
    put_opt(o, "lastScanned", c.lastScanned);
    // Written as the text that was read, not as the SyncMode made from it, so a text sync_mode_of
    // does not know survives a load and a save.
    o["syncMode"] = c.syncMode;
    return o;
}

ojson to_json(const ProjectInfo& p) {
    ojson o = ojson::object();
    o["name"] = p.name;
    o["path"] = p.path;
    o["lastModified"] = p.lastModified;
    return o;
}

ojson to_json(const ActivityLogEntry& e) {
    ojson o = ojson::object();
    o["timestamp"] = e.timestamp;
    o["type"] = e.type;
    o["provider"] = e.provider;
    o["message"] = e.message;
    // Both arms are wrapped in ojson because the conditional needs one type for the value and for
    // null.
    o["details"] = e.details ? ojson(*e.details) : ojson(nullptr);
    return o;
}

ojson to_json(const AiKeys& k) {
    ojson o = ojson::object();
    o["claude"] = or_null(k.claude);
    o["gemini"] = or_null(k.gemini);
    return o;
}

Result<AiKeys> ai_keys_from_json(const ojson& v) {
    // Vendor keys are around a hundred characters; the cap keeps a pasted
    // document out of the key file.
    constexpr std::size_t kMaxKeyBytes = 4096;
    KORVEL_TRY(require_object(v));
    // Stricter than the other readers here, which ignore keys they do not know: one unknown name
    // refuses the whole record, and no key is taken from it.
    for (const auto& [key, _] : v.items())
        if (key != "claude" && key != "gemini") return err("unknown AI key `" + key + "`");
    AiKeys k;
    KORVEL_TRY_ASSIGN(k.claude, read_optional_string(v, "claude"));
    KORVEL_TRY_ASSIGN(k.gemini, read_optional_string(v, "gemini"));
    for (auto* key : {&k.claude, &k.gemini}) {
        // An empty text counts as no key. The reset comes first, so the length test below then
        // finds nothing to measure.
        if (*key && key->value().empty()) key->reset();
        // The bound is in bytes and inclusive: 4096 pass, 4097 are refused. The error leaves the
        // value out, since keys must not reach a log.
        if (*key && key->value().size() > kMaxKeyBytes) return err("AI key too long");
    }
    return k;
}

Result<KorvelConfig> korvel_config_from_json(const ojson& v) {
    KORVEL_TRY(require_object(v));
    KorvelConfig c;
    KORVEL_TRY_ASSIGN(c.apiKey, read_optional_string(v, "apiKey"));
    KORVEL_TRY_ASSIGN(c.serverUrl, read_optional_string(v, "serverUrl"));
    KORVEL_TRY_ASSIGN(c.username, read_optional_string(v, "username"));
    KORVEL_TRY_ASSIGN(c.name, read_optional_string(v, "name"));
    KORVEL_TRY_ASSIGN(c.avatarUrl, read_optional_string(v, "avatarUrl"));
    KORVEL_TRY_ASSIGN(c.tenantId, read_optional_string(v, "tenantId"));
    KORVEL_TRY_ASSIGN(c.tenantName, read_optional_string(v, "tenantName"));
    return c;
}

Result<ProviderConfig> provider_config_from_json(const ojson& v) {
    KORVEL_TRY(require_object(v));
    // Missing required keys are named in declaration order, before type checks
    // of later keys, like a record reader that walks the fields in order.
    ProviderConfig c;
    KORVEL_TRY_ASSIGN(c.enabled, read_required_bool(v, "enabled"));
    KORVEL_TRY_ASSIGN(c.homeDirectory, read_required_string(v, "homeDirectory"));
    KORVEL_TRY_ASSIGN(c.projectSelection, read_required_string(v, "projectSelection"));
    KORVEL_TRY_ASSIGN(c.selectedProjects, read_required_string_list(v, "selectedProjects"));
    KORVEL_TRY_ASSIGN(c.lastScanned, read_optional_string(v, "lastScanned"));
    // The one key with a default of its own: when absent, the record keeps "Nothing". A null is
    // not the same as absent here and is refused like a number would be, while any string is
    // accepted.
    if (auto it = v.find("syncMode"); it != v.end()) {
        if (!it->is_string()) return err("invalid type for `syncMode`: " + json_type_name(*it) + ", expected a string");
        c.syncMode = it->get<std::string>();
    }
    return c;
}

Result<ActivityLogEntry> activity_log_entry_from_json(const ojson& v) {
    KORVEL_TRY(require_object(v));
    ActivityLogEntry e;
    KORVEL_TRY_ASSIGN(e.timestamp, read_required_string(v, "timestamp"));
    KORVEL_TRY_ASSIGN(e.type, read_required_string(v, "type"));
    KORVEL_TRY_ASSIGN(e.provider, read_required_string(v, "provider"));
    KORVEL_TRY_ASSIGN(e.message, read_required_string(v, "message"));
    // Absent and null both leave the details unset; any other JSON value is taken, whatever its
    // type.
    if (auto it = v.find("details"); it != v.end() && !it->is_null()) e.details = json(*it);
    return e;
}

namespace config {
namespace {

// One lock for all settings files: saves never interleave and a load never
// sees a half-written file.
std::mutex& store_mutex() {
    static auto* m = new std::mutex();  // outlives detached threads at exit
    return *m;
}

// The id becomes part of a file name in get_provider_config_path, so it must be one the catalogue
// lists. Anything else ends here, before a path is built from it.
Status check_provider_id(const std::string& id) {
    if (!is_provider_id(id)) return err("Unknown provider id: " + id);
    return {};
}

// Where in the text a record-level error points: the end of the value.
std::string end_position(std::string_view text) {
    std::size_t end = text.find_last_not_of(" \t\r\n");
    std::size_t line = 1, col = 0;
    for (std::size_t i = 0; end != std::string_view::npos && i <= end; ++i) {
        if (text[i] == '\n') {
            ++line;
            col = 0;
        } else {
            ++col;
        }
    }
    return " at line " + std::to_string(line) + " column " + std::to_string(col);
}

template <class T, class F>
Result<T> parse_record_file(const std::string& text, F from_json) {
    // A syntax error is passed on as the parser worded it. Only an error of from_json gets a
    // position added below, because that reader sees values and no longer knows where they stood.
    auto parsed = parse_json_strict(text);
    if (!parsed) return std::move(parsed).take_error();
    auto rec = from_json(*parsed);
    if (!rec) return err(rec.error() + end_position(text));
    return std::move(rec).value();
}

// Keeps the code of the cause, so a caller can still tell the kinds of failure apart after the
// path was put in front.
Error read_error(const fs::path& file, ErrorCode code, const std::string& why) {
    return err(code, "Failed to read " + path_text(file) + ": " + why);
}

// A settings record; the default record when the file does not exist. With
// Links::Refuse a symbolic link in its place is refused: saves replace the
// link, not what it points to, so reading through it would show settings
// that the next save leaves behind. Call with the store lock held.
template <class T, class F>
Result<T> read_record_locked(const fs::path& file, F from_json, file_io::Links links) {
    struct stat st;
    // lstat looks at the link itself, so a link whose target is gone still counts as present and
    // goes on to read_file, to be refused there. With stat it would pass for an absent file and
    // give defaults.
    if (links == file_io::Links::Refuse) {
        if (::lstat(file.c_str(), &st) != 0) return T{};
    } else if (::stat(file.c_str(), &st) != 0) {
        return T{};
    }
    auto text = file_io::read_file(file, file_io::kSmallFileBytes, links);
    if (!text) return read_error(file, text.code(), text.error());
    auto rec = parse_record_file<T>(*text, from_json);
    if (!rec) return read_error(file, rec.code(), rec.error());
    return rec;
}

template <class T, class F>
Result<T> load_record_file(const fs::path& file, F from_json, file_io::Links links = file_io::Links::Follow) {
    // Code that already holds the lock must call read_record_locked instead: the mutex is not
    // recursive, so locking it again on the same thread would hang or worse.
    std::lock_guard lk(store_mutex());
    return read_record_locked<T>(file, from_json, links);
}

// A provider's settings file that cannot be read is kept beside it before a
// save takes its place, never overwritten unseen. Call with the store lock held.
Status keep_unreadable_aside(const std::string& provider_id, const fs::path& file) {
    auto current = read_record_locked<ProviderConfig>(file, provider_config_from_json, file_io::Links::Refuse);
    // An absent file reads as the default record, so a first save returns here too and nothing is
    // moved.
    if (current) return {};
    fs::path aside = file_io::aside_path(file, "damaged");
    // rename moves a link itself, not what it points to. When it fails, the error stops the save
    // before its write and the unreadable file stays where it was.
    if (::rename(file.c_str(), aside.c_str()) != 0)
        return err("Failed to write " + path_text(file) + ": the unreadable settings there cannot be kept aside: " +
                   errno_text(errno));
    file_io::sync_dir(file.parent_path());
    // The store lock is still held, so nothing reached from this call may load or save settings.
    logging::log_or_report(provider_id, logging::Level::Warn,
                           "⚠ " + current.error() + "; kept as " + path_text(aside) + " and replaced by the saved settings");
    return {};
}

// Writes a settings record only when the loader would take the file back:
// within its size bound and read again as a record. A file that saves but
// does not load would sign the user out at the next start.
template <class T, class F>
Status save_record_file(const fs::path& file, const T& record, F from_json,
                        const std::function<Status()>& before_write = {}) {
    // The text is built and checked before the lock is taken: a refused record changes nothing on
    // disk and holds up no other load or save.
    const std::string text = dump_indented(to_json(record));
    if (text.size() > file_io::kSmallFileBytes)
        return err(ErrorCode::Limit, "Settings too large to save: " + std::to_string(text.size()) + " bytes (limit " +
                                         std::to_string(file_io::kSmallFileBytes) + ")");
    // Runs the loader's own reader, so its limits hold for saves as well. An AI key of 5000 bytes
    // gets no further than this, because ai_keys_from_json takes at most 4096.
    if (auto back = parse_record_file<T>(text, from_json); !back)
        return err(ErrorCode::InvalidInput, "Settings would not load back: " + back.error());
    std::lock_guard lk(store_mutex());
    // Runs after the checks, so a record that is refused moves no file aside, and under the lock,
    // so no other save comes between it and the write. An error from it cancels the write.
    if (before_write) KORVEL_TRY(before_write());
    return file_io::write_file_atomic(file, text);
}

}  // namespace

// Only builds the path. Callers that go on to read or write a provider file call
// ensure_providers_dir themselves.
Result<fs::path> get_provider_config_path(const std::string& provider_id) {
    KORVEL_TRY(check_provider_id(provider_id));
    auto dir = get_config_dir();
    if (!dir) return std::move(dir).take_error();
    return *dir / "providers" / (provider_id + ".json");
}



Result<KorvelConfig> load_config() {
    KORVEL_TRY(ensure_config_dir());
    auto dir = get_config_dir();
    if (!dir) return std::move(dir).take_error();
    return load_record_file<KorvelConfig>(*dir / "config.json", korvel_config_from_json);
}

Status save_config(const KorvelConfig& config) {
    if (auto s = ensure_config_dir(); !s) return s;
    auto dir = get_config_dir();
    if (!dir) return std::move(dir).take_error();
    return save_record_file(*dir / "config.json", config, korvel_config_from_json);
}

Result<ProviderConfig> load_provider_config(const std::string& provider_id) {
    auto file = get_provider_config_path(provider_id);
    if (!file) return std::move(file).take_error();
    KORVEL_TRY(ensure_providers_dir());
    // Refuses links just as keep_unreadable_aside does, so a link this load reports as an error is
    // also what the next save moves out of the way.
    return load_record_file<ProviderConfig>(*file, provider_config_from_json, file_io::Links::Refuse);
}

Status save_provider_config(const std::string& provider_id, const ProviderConfig& config) {
    auto file = get_provider_config_path(provider_id);
    if (!file) return std::move(file).take_error();
    if (auto s = ensure_providers_dir(); !s) return s;
    // The callback captures by reference, which holds because save_record_file runs it before
    // returning and does not keep it.
    return save_record_file(*file, config, provider_config_from_json,
                            [&] { return keep_unreadable_aside(provider_id, *file); });
}

Result<SetAsideSettings> set_aside_provider_config(const std::string& provider_id, const ProviderConfig& defaults) {
    auto file = get_provider_config_path(provider_id);
    if (!file) return std::move(file).take_error();
    KORVEL_TRY(ensure_providers_dir());
    const std::string text = dump_indented(to_json(defaults));
    // Held from the fresh read to the last write. Otherwise a save could land in between, and its
    // good file would be moved aside or overwritten by the defaults.
    std::lock_guard lk(store_mutex());
    auto current = read_record_locked<ProviderConfig>(*file, provider_config_from_json, file_io::Links::Refuse);
    // The caller's failed load may be out of date by now, so the file is judged again. An absent
    // file reads as the default record and ends here as well, with nothing written.
    if (current) return err(ErrorCode::AlreadyExists, "The settings in " + path_text(*file) + " read well");
    SetAsideSettings out{file_io::aside_path(*file, "damaged"), current.error()};
    if (::rename(file->c_str(), out.kept.c_str()) != 0)
        return err(current.error() + "; the file cannot be kept aside: " + errno_text(errno));
    // From here the file is gone from its place. If the write below fails, the error names the
    // kept copy, and later loads return a default-built ProviderConfig, not `defaults`.
    file_io::sync_dir(file->parent_path());
    // Written as a save would be: what is read at the next start is these.
    if (auto s = file_io::write_file_atomic(*file, text); !s)
        return err(s.code(), current.error() + "; kept as " + path_text(out.kept) +
                                 ", but the default settings cannot be written: " + s.error());
    return out;
}

Status delete_provider_config(const std::string& provider_id) {
    auto file = get_provider_config_path(provider_id);
    if (!file) return std::move(file).take_error();
    std::lock_guard lk(store_mutex());
    struct stat st;
    // Nothing to delete counts as success, so a repeated call does no harm. After a deletion the
    // provider loads as the default record: disabled, all projects, nothing uploaded.
    if (::stat(file->c_str(), &st) != 0) return {};
    if (::unlink(file->c_str()) != 0) return err("Failed to delete " + path_text(*file) + ": " + errno_text(errno));
    return {};
}

// Does not create the config folder, unlike load_config: without a folder there is no file, and
// the result is a record with no keys.
Result<AiKeys> load_ai_keys() {
    auto dir = get_config_dir();
    if (!dir) return std::move(dir).take_error();
    return load_record_file<AiKeys>(*dir / "ai-keys.json", ai_keys_from_json);
}

Status save_ai_keys(const AiKeys& keys) {
    if (auto s = ensure_config_dir(); !s) return s;
    auto dir = get_config_dir();
    if (!dir) return std::move(dir).take_error();
    return save_record_file(*dir / "ai-keys.json", keys, ai_keys_from_json);
}

}  // namespace config
}  // namespace korvel
