// OpenCode's storage records: the strict read of each kind (a part also in
// pieces, its strings kept aside past a few bytes), then the input
// placed in a small storage tree as a part, a message, a session and a
// project record, each converted into the transcript. A record the reader
// accepts converts, and every transcript line is a JSON object of its
// session with a time the store can read.

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "fuzz_support.hpp"
#include "json/json_util.hpp"
#include "providers/opencode/parser.hpp"
#include "providers/transcript_cache.hpp"
#include "util/timestamp.hpp"
#include "util/utf8.hpp"

using namespace korvel;
namespace oc = korvel::providers::opencode;

namespace {

const char* const kProject = R"({"id":"p","worktree":"/srv/app","time":{"created":1700000000000}})";

void check_transcript(const oc::ParsedSession& s, const std::string& session_id) {
    std::string_view all = s.jsonl_content;
    for (std::size_t pos = 0; pos < all.size();) {
        std::size_t nl = all.find('\n', pos);
        if (nl == std::string_view::npos) nl = all.size();
        std::string_view line = all.substr(pos, nl - pos);
        auto v = parse_json_lenient(line);
        KORVEL_FUZZ_CHECK(v && v->is_object() && (*v)["sessionId"] == session_id, line);
        const ojson& ts = (*v)["timestamp"];
        KORVEL_FUZZ_CHECK(ts.is_string() && providers::db_helpers::parse_rfc3339(ts.get<std::string>()), line);
        pos = nl + 1;
    }
    if (s.start_time && s.end_time) KORVEL_FUZZ_CHECK(s.duration_ms && *s.duration_ms >= 0, all);
}

// Converts a session whose one unknown record is the input; when the input
// reads as that record, the conversion must succeed.
// The transcript written through the spool file is the one made in memory,
// and the summary alone has the same times.
// Written with the part's strings kept aside past `over` bytes.
void convert(const oc::OpenCodeParser& parser, const std::string& session_id, bool must_succeed, std::size_t over) {
    auto parsed = parser.parse_session(session_id);
    if (must_succeed) KORVEL_FUZZ_CHECK(parsed, parsed ? "" : parsed.error());
    if (!parsed) return;
    check_transcript(*parsed, session_id);
    static const fs::path out = [] {
        fs::create_directories(fuzz::private_home() / "out");
        return fuzz::private_home() / "out";
    }();
    const fs::path file = out / (session_id + ".jsonl");
    oc::ConvertBounds bounds;
    bounds.divert_over = over;
    auto written = parser.write_session(session_id, file, bounds);
    KORVEL_FUZZ_CHECK(written, written ? "" : written.error());
    std::ifstream in(file, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    KORVEL_FUZZ_CHECK(text == parsed->jsonl_content, text);
    auto summary = parser.summarize_session(session_id);
    KORVEL_FUZZ_CHECK(summary && summary->start_time == parsed->start_time && summary->end_time == parsed->end_time &&
                          summary->tool_count == parsed->tool_count,
                      session_id);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fs::path storage = fuzz::private_home() / "storage";
    auto text = fuzz::as_text(data, size);

    auto project = oc::parse_project(text);
    auto session = oc::parse_session_record(text);
    auto message = oc::parse_message(text);
    auto part = oc::parse_part(text);
    // A tool's input is kept as JSON text, repeated keys and all: it must
    // read as JSON again.
    if (part && part->state && part->state->input)
        KORVEL_FUZZ_CHECK(parse_json_lenient(*part->state->input).ok(), *part->state->input);
    // In pieces with a spool the part reads the same, its long texts aside.
    const std::size_t over = size ? data[size - 1] % 24 : 0;
    {
        auto spool = strict_record::Spool::open(fuzz::private_home());
        KORVEL_FUZZ_CHECK(spool, spool ? "" : spool.error());
        const std::size_t step = size ? data[0] % 7 + 1 : 1;
        std::size_t at = 0;
        strict_record::Source pieces = [&](char* buf, std::size_t cap) -> Result<std::size_t> {
            std::size_t n = std::min({step, cap, text.size() - at});
            std::copy_n(text.data() + at, n, buf);
            at += n;
            return n;
        };
        auto streamed = oc::read_part(pieces, *spool, over);
        KORVEL_FUZZ_CHECK(static_cast<bool>(streamed) == static_cast<bool>(part), streamed ? "read" : streamed.error());
        auto same = [&](const std::optional<std::string>& whole, const std::optional<std::string>& got,
                        const std::optional<strict_record::TextRef>& ref) {
            KORVEL_FUZZ_CHECK(whole.has_value() == got.has_value(), text);
            if (!whole) return;
            std::string back = *got;
            if (ref) {
                auto t = strict_record::text_prefix(*spool, *ref, SIZE_MAX);
                KORVEL_FUZZ_CHECK(t && got->empty(), t ? text : t.error());
                back = *t;
            }
            KORVEL_FUZZ_CHECK(back == *whole, back);
        };
        if (streamed && part) {
            same(part->text, streamed->text, streamed->text_ref);
            same(part->url, streamed->url, streamed->url_ref);
            KORVEL_FUZZ_CHECK(part->id == streamed->id && part->type == streamed->type && part->files == streamed->files &&
                                  part->state.has_value() == streamed->state.has_value(),
                              text);
            if (part->state) {
                same(part->state->output, streamed->state->output, streamed->state->output_ref);
                KORVEL_FUZZ_CHECK(part->state->input == streamed->state->input, text);
            }
        }
    }
    for (const std::string* e : {project ? nullptr : &project.error(), session ? nullptr : &session.error(),
                                 message ? nullptr : &message.error(), part ? nullptr : &part.error()})
        if (e) KORVEL_FUZZ_CHECK(e->find(" at line ") != std::string::npos, *e);
    // The reader takes files only when they are UTF-8 through and through.
    const bool utf8 = is_valid_utf8(text);

    // The records around the input are written once; the input's places
    // are written again each time.
    static const bool fixed = [&] {
        fuzz::write_bytes(storage / "project" / "p.json", kProject);
        // s1: the input is a part of its one message.
        fuzz::write_bytes(storage / "session" / "p" / "s1.json", R"({"id":"s1","projectID":"p","time":{}})");
        fuzz::write_bytes(storage / "message" / "s1" / "m1.json",
                          R"({"id":"m1","role":"assistant","sessionID":"s1","time":{"created":1700000001000}})");
        // s2: the input is its message, with one text part.
        fuzz::write_bytes(storage / "session" / "p" / "s2.json", R"({"id":"s2","time":{}})");
        // s3: the input is its session record. s4: the input is its project record.
        fuzz::write_bytes(storage / "session" / "q" / "s4.json", R"({"id":"s4","projectID":"q","time":{}})");
        return true;
    }();
    (void)fixed;
    static fs::path last_text_part;
    std::error_code ec;
    if (!last_text_part.empty()) fs::remove(last_text_part, ec);
    last_text_part.clear();
    fuzz::write_bytes(storage / "part" / "m1" / "x.json", text);
    fuzz::write_bytes(storage / "message" / "s2" / "m2.json", text);
    if (message && providers::transcript_cache::is_plain_component(message->id)) {
        last_text_part = storage / "part" / message->id / "t.json";
        fuzz::write_bytes(last_text_part, R"({"id":"t","type":"text","text":"hi","messageID":"m","sessionID":"s2"})");
    }
    fuzz::write_bytes(storage / "session" / "p" / "s3.json", text);
    fuzz::write_bytes(storage / "project" / "q.json", text);

    oc::OpenCodeParser parser(storage, [](const std::string&) {});
    convert(parser, "s1", utf8 && part, over);
    // A message named like s1's also takes the input as its part.
    convert(parser, "s2", utf8 && message && (message->id != "m1" || part), over);
    convert(parser, "s3", utf8 && session && (!session->projectID || *session->projectID == "p"), over);
    convert(parser, "s4", utf8 && project, over);
    (void)parser.get_session_for_part(storage / "part" / "m1" / "x.json");
    return 0;
}
