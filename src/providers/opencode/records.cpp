/*
 * Turns the JSON text of one record into its struct in two steps: a static shape tells the strict
 * reader which keys to accept and with what types, then the take and opt helpers move the checked
 * values out. Those helpers make no type checks that report an error of their own, so a key taken
 * here has to be listed in the matching shape with the matching type. A part can also be read
 * through a spool, which t_spool lends to the helpers for the length of one read_part call, on
 * that thread only.
 */
#include "providers/opencode/records.hpp"

#include <nlohmann/json.hpp>

#include "json/strict_record.hpp"

namespace korvel::providers::opencode {

namespace {

namespace sr = strict_record;

// Shapes refer to each other by address, so each is a function-local static: built at first use,
// whichever shape asks for it, and at the same address from then on.
const sr::Shape& time_shape() {
    static const sr::Shape s = sr::record({
        {"created", &sr::integer(), false},
        {"initialized", &sr::integer(), false},
        {"updated", &sr::integer(), false},
        {"completed", &sr::integer(), false},
    });
    return s;
}

const sr::Shape& part_time_shape() {
    static const sr::Shape s = sr::record({
        {"start", &sr::integer(), false},
        {"end", &sr::integer(), false},
    });
    return s;
}

// The last value of each row says whether the key is required. It is true for id and worktree
// because parse_project takes them without checking that they are there.
const sr::Shape& project_shape() {
    static const sr::Shape s = sr::record({
        {"id", &sr::text(), true},
        {"worktree", &sr::text(), true},
        {"vcs", &sr::text(), false},
        {"time", &time_shape(), false},
    });
    return s;
}

const sr::Shape& session_shape() {
    static const sr::Shape s = sr::record({
        {"id", &sr::text(), true},
        {"version", &sr::text(), false},
        {"projectID", &sr::text(), false},
        {"directory", &sr::text(), false},
        {"title", &sr::text(), false},
        {"time", &time_shape(), false},
    });
    return s;
}

const sr::Shape& message_shape() {
    static const sr::Shape s = sr::record({
        {"id", &sr::text(), true},
        {"role", &sr::text(), true},
        {"sessionID", &sr::text(), false},
        {"time", &time_shape(), false},
    });
    return s;
}

// One shape serves every type of part, so only type is required and the rest may be absent. The
// tool input may be any JSON value; it arrives as a string, which is why take_part reads it with
// opt_text.
const sr::Shape& part_shape() {
    // The outer shapes keep the addresses of these inner ones, so they must be static as well, and
    // cache has to come before tokens, which points to it.
    static const sr::Shape state = sr::record({
        {"status", &sr::text(), true},
        {"input", &sr::raw_value(), false},
        {"output", &sr::text(), false},
        {"title", &sr::text(), false},
        {"time", &part_time_shape(), false},
    });
    static const sr::Shape cache = sr::record({
        {"write", &sr::integer(), false},
        {"read", &sr::integer(), false},
    });
    static const sr::Shape tokens = sr::record({
        {"input", &sr::integer(), false},
        {"output", &sr::integer(), false},
        {"reasoning", &sr::integer(), false},
        {"cache", &cache, false},
    });
    static const sr::Shape files = sr::list_of(sr::text());
    static const sr::Shape s = sr::record({
        {"id", &sr::text(), false},
        {"type", &sr::text(), true},
        {"text", &sr::text(), false},
        {"synthetic", &sr::flag(), false},
        {"time", &part_time_shape(), false},
        {"messageID", &sr::text(), false},
        {"sessionID", &sr::text(), false},
        {"tool", &sr::text(), false},
        {"callID", &sr::text(), false},
        {"state", &state, false},
        {"tokens", &tokens, false},
        {"cost", &sr::number(), false},
        {"files", &files, false},
        {"hash", &sr::text(), false},
        {"snapshot", &sr::text(), false},
        {"filename", &sr::text(), false},
        {"mime", &sr::text(), false},
        {"url", &sr::text(), false},
    });
    return s;
}

// The reader has checked every type; these only move the values out. A
// string kept in the spool is read back whole unless the field can keep
// its reference.
thread_local const sr::Spool* t_spool = nullptr;

// Moves the string out of the JSON value, so a key can be taken only once. A value that is a spool
// reference is loaded into memory at its full length, and a failure to do so is thrown, since the
// helpers return plain values.
std::string whole(json& v) {
    if (auto ref = sr::text_ref(v)) {
        if (!t_spool) throw std::runtime_error("a text reference without its spool");
        auto t = sr::text_prefix(*t_spool, *ref, SIZE_MAX);
        if (!t) throw std::runtime_error(t.error());
        return std::move(t).value();
    }
    return std::move(v.get_ref<std::string&>());
}

// For required keys only: on a missing key, operator[] would insert a null, and taking a string
// from that throws.
std::string take_text(json& o, const char* key) { return whole(o[key]); }

std::optional<std::string> opt_text(json& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end()) return std::nullopt;
    return whole(*it);
}

// A text that may stay in the spool: present and empty, with its reference.
std::optional<std::string> opt_long_text(json& o, const char* key, std::optional<sr::TextRef>& ref) {
    // Callers must look at the reference before they treat an empty string as an empty text. With
    // a limit of 1 MiB, a 3 MiB tool output comes back as "" with ref set, while a truly empty
    // output is "" with ref unset.
    auto it = o.find(key);
    if (it == o.end()) return std::nullopt;
    ref = sr::text_ref(*it);
    if (ref) return std::string();
    return std::move(it->get_ref<std::string&>());
}

std::optional<std::int64_t> opt_int(const json& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end()) return std::nullopt;
    return it->get<std::int64_t>();
}

std::string text_or_empty(json& o, const char* key) { return opt_text(o, key).value_or(std::string()); }

OpenCodeTime take_time(const json& o) {
    auto it = o.find("time");
    if (it == o.end()) return {};
    const json& t = *it;
    // Filled by position, and all four fields have the same type: the order must follow the
    // declaration of OpenCodeTime, or values would swap without a compile error.
    return {opt_int(t, "created"), opt_int(t, "initialized"), opt_int(t, "updated"), opt_int(t, "completed")};
}

// A key holding an empty object gives a present time whose start and end are both absent, which
// differs from a missing key.
std::optional<OpenCodePartTime> opt_part_time(const json& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end()) return std::nullopt;
    return OpenCodePartTime{opt_int(*it, "start"), opt_int(*it, "end")};
}

}  // namespace

Result<OpenCodeProject> parse_project(std::string_view text) {
    json o;
    KORVEL_TRY_ASSIGN(o, sr::read(text, project_shape()));
    OpenCodeProject p;
    p.id = take_text(o, "id");
    p.worktree = take_text(o, "worktree");
    p.vcs = opt_text(o, "vcs");
    p.time = take_time(o);
    return p;
}

Result<OpenCodeSession> parse_session_record(std::string_view text) {
    json o;
    KORVEL_TRY_ASSIGN(o, sr::read(text, session_shape()));
    OpenCodeSession s;
    s.id = take_text(o, "id");
    s.version = opt_text(o, "version");
    s.projectID = opt_text(o, "projectID");
    s.directory = opt_text(o, "directory");
    s.title = opt_text(o, "title");
    s.time = take_time(o);
    return s;
}

Result<OpenCodeMessage> parse_message(std::string_view text) {
    json o;
    KORVEL_TRY_ASSIGN(o, sr::read(text, message_shape()));
    OpenCodeMessage m;
    m.id = take_text(o, "id");
    m.role = take_text(o, "role");
    // An absent sessionID becomes an empty string, so the two cannot be told apart afterwards.
    m.sessionID = text_or_empty(o, "sessionID");
    m.time = take_time(o);
    return m;
}

namespace {

// Consumes the object: its strings are moved out, so it must not be read again. Shared by
// parse_part and read_part, of which only the second sets t_spool.
OpenCodePart take_part(json& o) {
    OpenCodePart p;
    p.id = text_or_empty(o, "id");
    p.type = take_text(o, "type");
    p.text = opt_long_text(o, "text", p.text_ref);
    if (auto it = o.find("synthetic"); it != o.end()) p.synthetic = it->get<bool>();
    p.time = opt_part_time(o, "time");
    p.messageID = text_or_empty(o, "messageID");
    p.sessionID = text_or_empty(o, "sessionID");
    p.tool = opt_text(o, "tool");
    p.callID = opt_text(o, "callID");
    if (auto it = o.find("state"); it != o.end()) {
        json& st = *it;
        OpenCodeToolState s;
        s.status = take_text(st, "status");
        s.input = opt_text(st, "input");
        s.output = opt_long_text(st, "output", s.output_ref);
        s.title = opt_text(st, "title");
        s.time = opt_part_time(st, "time");
        p.state = std::move(s);
    }
    if (auto it = o.find("tokens"); it != o.end()) {
        const json& t = *it;
        // Positional again, in the order of OpenCodeTokens. For {"input":12,"cache":{"read":5}}
        // the result has input 12, output and reasoning absent, and a cache with write absent and
        // read 5.
        OpenCodeTokens k{opt_int(t, "input"), opt_int(t, "output"), opt_int(t, "reasoning"), std::nullopt};
        if (auto c = t.find("cache"); c != t.end()) k.cache = OpenCodeTokenCache{opt_int(*c, "write"), opt_int(*c, "read")};
        p.tokens = k;
    }
    if (auto it = o.find("cost"); it != o.end()) p.cost = it->get<double>();
    if (auto it = o.find("files"); it != o.end()) {
        // The list is created before the loop so that an empty array stays a present, empty list.
        p.files.emplace();
        for (auto& f : *it) p.files->push_back(whole(f));
    }
    p.hash = opt_text(o, "hash");
    p.snapshot = opt_text(o, "snapshot");
    p.filename = opt_text(o, "filename");
    p.mime = opt_text(o, "mime");
    p.url = opt_long_text(o, "url", p.url_ref);
    return p;
}

}  // namespace

// No spool is passed to the reader here, so long texts are held in memory with the rest.
Result<OpenCodePart> parse_part(std::string_view text) {
    json o;
    KORVEL_TRY_ASSIGN(o, sr::read(text, part_shape()));
    return take_part(o);
}

Result<OpenCodePart> read_part(const strict_record::Source& source, strict_record::Spool& spool,
                               std::size_t divert_over) {
    sr::Options options;
    options.spool = &spool;
    options.divert_over = divert_over;
    json o;
    // The reader gets the spool through the options and may put strings there; the helpers need
    // the same spool afterwards to read back those whose fields have no reference, such as a long
    // title.
    KORVEL_TRY_ASSIGN(o, sr::read(source, part_shape(), options));
    // Clears t_spool on return and on a throw alike, so no pointer to the caller's spool outlives
    // the call. It resets to null rather than to an earlier value, so these scopes must not nest
    // on one thread.
    struct Using {
        explicit Using(const sr::Spool* s) { t_spool = s; }
        ~Using() { t_spool = nullptr; }
    } in_use(&spool);
    // A spool that cannot be read back makes whole() throw; here that becomes an ordinary error
    // result.
    try {
        return take_part(o);
    } catch (const std::exception& e) {
        return err(ErrorCode::Other, e.what());
    }
}

}  // namespace korvel::providers::opencode
