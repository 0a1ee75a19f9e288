// Input nested far deeper than any real request or session file is refused
// with a clear error by every reader of outside JSON, instead of overflowing
// the stack in a recursive copy, dump or comparison.

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <sstream>

#include "commands/request_line.hpp"
#include "project_metadata.hpp"
#include "providers/codex/watcher.hpp"
#include "providers/github_copilot/parser.hpp"
#include "providers/session_file_facts.hpp"
#include "settings.hpp"
#include "test_support.hpp"

using namespace korvel;
using namespace korvel::test;
using commands::RequestLine;

namespace {

// Many times the limit of 256 named in kTooDeep, so a reader that recursed once per level before
// checking the depth would be pushed towards a stack overflow.
constexpr std::size_t kDeep = 100'000;
// Compared as a whole string, so both the wording and the number must match what the parsers
// report. The boundary cases take the limit from kMaxJsonDepth instead, so the two have to agree.
const std::string kTooDeep = "nesting deeper than 256 levels";

// Depth 2 gives [[1]]; depth 0 gives the inner text alone.
std::string nested_arrays(std::size_t depth, const std::string& inner = "1") {
    return std::string(depth, '[') + inner + std::string(depth, ']');
}

// Depth 2 gives {"a":{"a":1}}, so each level is one object with a single member.
std::string nested_objects(std::size_t depth) {
    std::string out;
    for (std::size_t i = 0; i < depth; ++i) out += "{\"a\":";
    return out + "1" + std::string(depth, '}');
}

// Alternating, the shape a fuzzer or a hostile file would use.
std::string nested_mixed(std::size_t depth) {
    // Closers are gathered in opening order and reversed at the end, which works because each one
    // is a single character. Depth 2 gathers }] and yields {"k":[null]}.
    std::string open, close;
    for (std::size_t i = 0; i < depth; ++i) {
        open += i % 2 ? "[" : "{\"k\":";
        close += i % 2 ? "]" : "}";
    }
    std::reverse(close.begin(), close.end());
    return open + "null" + close;
}

}  // namespace

TEST(DeepInput, ParsersRefuseNestingPastTheLimitAndTakeItUpToTheLimit) {
    struct Case {
        const char* what;
        std::string text;
        bool ok;
    };
    // The limit counts every enclosing container: a member holding kMaxJsonDepth arrays is refused
    // because the object around it adds one more level.
    const Case cases[] = {
        {"arrays 100000 deep", nested_arrays(kDeep), false},
        {"objects 100000 deep", nested_objects(kDeep), false},
        {"mixed 100000 deep", nested_mixed(kDeep), false},
        {"unterminated 100000 deep", std::string(kDeep, '['), false},
        {"arrays at the limit", nested_arrays(kMaxJsonDepth), true},
        {"objects at the limit", nested_objects(kMaxJsonDepth), true},
        {"arrays one past the limit", nested_arrays(kMaxJsonDepth + 1), false},
        {"objects one past the limit", nested_objects(kMaxJsonDepth + 1), false},
        {"deep member after shallow ones", R"({"a":[1,2],"b":)" + nested_arrays(kMaxJsonDepth) + "}", false},
        {"many siblings, each shallow", "[" + [] {
             // A thousand arrays of depth 100 inside one outer array reach depth 101 while opening
             // over 100000 brackets, so a counter that did not drop at each closing bracket would
             // wrongly refuse this text.
             std::string s;
             for (int i = 0; i < 1000; ++i) s += (i ? "," : "") + nested_arrays(100);
             return s;
         }() + "]", true},
    };
    for (const auto& c : cases) {
        auto strict = parse_json_strict(c.text);
        auto sorted = parse_json_strict_sorted(c.text);
        auto lenient = parse_json_lenient(c.text);
        EXPECT_EQ(strict.ok(), c.ok) << c.what;
        EXPECT_EQ(sorted.ok(), c.ok) << c.what;
        EXPECT_EQ(lenient.ok(), c.ok) << c.what;
        if (c.ok) {
            // What was accepted can be copied, written and compared.
            ojson copy = *strict;
            EXPECT_EQ(dump_compact(copy), dump_compact(*strict)) << c.what;
            // ojson keeps members in input order and json sorts them, so converting the copy makes
            // this a comparison of content with the sorted parse.
            EXPECT_EQ(json(copy), *sorted) << c.what;
        } else if (std::string(c.what).find("unterminated") == std::string::npos) {
            // The unterminated text is wrong in two ways, too deep and incomplete, so only its
            // refusal is checked and not which error is given.
            EXPECT_EQ(strict.error(), kTooDeep) << c.what;
            EXPECT_EQ(sorted.error(), kTooDeep) << c.what;
            EXPECT_EQ(lenient.error(), kTooDeep) << c.what;
        }
    }
}

TEST(DeepInput, TheLenientParseTakesRepeatedKeysAsTheLibraryDoes) {
    // Repeats a key at both levels. The last value wins in each: x becomes [2] and b becomes
    // "last".
    const char* text = R"({"b":1,"a":{"x":1,"x":[2]},"b":"last"})";
    auto lenient = parse_json_lenient(text);
    ASSERT_TRUE(lenient) << lenient.error();
    EXPECT_EQ(*lenient, json::parse(text));
    EXPECT_EQ(dump_compact(ojson(*lenient)), R"({"a":{"x":[2]},"b":"last"})");
    // The second x comes earlier in the text than the second b, so x is the key the strict reader
    // names.
    EXPECT_EQ(parse_json_strict(text).error(), "duplicate key `x`");
    // Errors other than depth read as the strict reader's.
    EXPECT_EQ(parse_json_lenient("[1,").error(), parse_json_strict("[1,").error());
    EXPECT_FALSE(parse_json_lenient("{} x"));
}

TEST(DeepInput, RequestLinesKeepTheirAnswersAndRefuseDeepOnesBeforeCopying) {
    // The id is the one the answer will carry. It survives when the line parsed but a field has
    // the wrong type, as with 7 and "s", and is null when parsing failed or no id was given.
    struct Case {
        std::string line;
        RequestLine::Kind kind;
        ojson id;
        std::string error;
    };
    const std::string deep = nested_arrays(kDeep);
    // The deep value is tried as the whole line, as the id and inside args. In the last of these
    // the id 1 is read before the nesting starts, yet null is expected, since a failed parse
    // yields nothing to answer with.
    const Case cases[] = {
        {"", RequestLine::Kind::Blank, nullptr, ""},
        {" \t\r", RequestLine::Kind::Blank, nullptr, ""},
        {"not json", RequestLine::Kind::Invalid, nullptr,
         "Invalid request: parse error at line 1, column 2: syntax error while parsing value - invalid literal"},
        {"[1]", RequestLine::Kind::Invalid, nullptr,
         R"(Invalid request: expected an object with "id", "cmd" and "args")"},
        {R"({"cmd":"x"})", RequestLine::Kind::Invalid, nullptr,
         R"(Invalid request: expected an object with "id", "cmd" and "args")"},
        {R"({"id":7,"cmd":3})", RequestLine::Kind::Invalid, 7, R"(Invalid request: "cmd" must be a string)"},
        {R"({"id":"s","cmd":"c","args":[1]})", RequestLine::Kind::Invalid, "s",
         R"(Invalid request: "args" must be an object)"},
        {R"({"id":1,"id":2,"cmd":"c"})", RequestLine::Kind::Invalid, nullptr, "Invalid request: duplicate key `id`"},
        {deep, RequestLine::Kind::Invalid, nullptr, "Invalid request: " + kTooDeep},
        {R"({"id":)" + deep + R"(,"cmd":"c"})", RequestLine::Kind::Invalid, nullptr, "Invalid request: " + kTooDeep},
        {R"({"id":1,"cmd":"c","args":{"x":)" + nested_objects(kDeep) + "}}", RequestLine::Kind::Invalid, nullptr,
         "Invalid request: " + kTooDeep},
        {R"({"id":1,"cmd":"c","args":null})", RequestLine::Kind::Request, 1, ""},
    };
    for (const auto& c : cases) {
        auto r = commands::parse_request_line(c.line);
        // Cut short so that a failing case does not print hundreds of thousands of brackets.
        std::string shown = c.line.substr(0, 60);
        EXPECT_EQ(r.kind, c.kind) << shown;
        EXPECT_EQ(r.id, c.id) << shown;
        EXPECT_EQ(r.error, c.error) << shown;
    }
    // The members come in an unusual order and the id is an object: neither matters, and args keep
    // b before a as sent.
    auto full = commands::parse_request_line(R"({"args":{"b":[1],"a":2},"cmd":"save","id":{"n":1}})");
    ASSERT_EQ(full.kind, RequestLine::Kind::Request);
    EXPECT_EQ(full.cmd, "save");
    EXPECT_EQ(dump_compact(full.id), R"({"n":1})");
    EXPECT_EQ(dump_compact(full.args), R"({"b":[1],"a":2})");
}

TEST(DeepInput, RequestLinesAreReadUpToTheirBound) {
    std::istringstream in("first\r\n" + std::string(20, 'x') + "\n\nlast without newline");
    std::string line;
    EXPECT_EQ(commands::read_request_line(in, line, 10), commands::LineRead::Line);
    // Only the newline is removed; the carriage return stays and is left to the parser as
    // whitespace.
    EXPECT_EQ(line, "first\r");
    EXPECT_EQ(commands::read_request_line(in, line, 10), commands::LineRead::TooLong);
    EXPECT_TRUE(line.empty());
    // The overlong line was consumed through its newline, so this read gets the empty line after
    // it and not the remaining x characters.
    EXPECT_EQ(commands::read_request_line(in, line, 10), commands::LineRead::Line);
    EXPECT_EQ(line, "");
    // The text is 20 bytes, hence the larger bound. Input that ends without a newline still counts
    // as a line, and End comes only on the next read.
    EXPECT_EQ(commands::read_request_line(in, line, 100), commands::LineRead::Line);
    EXPECT_EQ(line, "last without newline");
    EXPECT_EQ(commands::read_request_line(in, line, 100), commands::LineRead::End);

    // The bound is inclusive and leaves out the newline: 10 bytes pass with a bound of 10.
    std::istringstream exact(std::string(10, 'y') + "\n");
    EXPECT_EQ(commands::read_request_line(exact, line, 10), commands::LineRead::Line);
    EXPECT_EQ(line.size(), 10u);
    EXPECT_EQ(commands::line_too_long_text(10), "Invalid request: line longer than 10 bytes");
}

TEST(DeepInput, SessionAndSettingsFilesNestedTooDeepAreRefusedOrSkipped) {
    // Has to exist before the config loaders run, since they take no path and are expected to read
    // below this home.
    TempHome home;
    const std::string deep = nested_mixed(kDeep);

    // A Copilot session of about 500 kB whose timeline nests too deep.
    std::string copilot = R"({"sessionId":"s","startTime":"2025-01-01T00:00:00Z","chatMessages":[],"timeline":[)";
    for (int i = 0; copilot.size() < 200'000; ++i)
        copilot += R"({"timestamp":"2025-01-01T00:00:00Z","type":"info","text":"entry )" + std::to_string(i) + R"("},)";
    // Follows the comma left by the last filler entry, then closes the entry, the timeline and the
    // session.
    copilot += R"({"arguments":)" + deep + "}]}";
    // At least 200000 bytes of filler plus 400004 of nesting.
    ASSERT_GT(copilot.size(), 450'000u);
    auto session = providers::github_copilot::parse_session(copilot);
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error(), kTooDeep);

    // A Claude session whose first line nests too deep: skipped, the
    // following lines still give the facts.
    fs::path claude = home.path() / "claude.jsonl";
    // Both deep lines carry values that would show if they were used: /nowhere as the cwd and
    // 10:00:05 as the end.
    write_file(claude, R"({"cwd":"/nowhere","timestamp":"2025-01-01T00:00:00Z","x":)" + deep + "}\n" +
                           R"({"cwd":"/srv/a","timestamp":"2025-03-09T10:00:00Z"})" "\n" +
                           R"({"timestamp":"2025-03-09T10:00:04Z"})" "\n" +
                           R"({"timestamp":"2025-03-09T10:00:05Z","y":)" + deep + "}\n");
    auto facts = providers::db_helpers::read_session_file_facts("claude-code", claude);
    EXPECT_FALSE(facts.read_error);
    EXPECT_EQ(facts.cwd, "/srv/a");
    ASSERT_TRUE(facts.start && facts.end);
    // From 10:00:00 to 10:00:04; a result of 5 would mean the deep last line had been counted.
    EXPECT_EQ(facts.end->secs - facts.start->secs, 4);

    // A Codex session head: the deep line is passed over.
    fs::path codex = home.path() / "rollout.jsonl";
    write_file(codex, R"({"sessionId":"deep","x":)" + deep + "}\n" + R"({"sessionId":"kept","cwd":"/srv/b"})" "\n");
    auto head = providers::codex::read_head(codex);
    EXPECT_EQ(head.session_id, "kept");
    EXPECT_EQ(head.cwd, "/srv/b");

    // Settings: refused with the reader's error, not a crash.
    write_file(home.korvel() / "config.json", R"({"apiKey":)" + deep + "}");
    auto cfg = config::load_config();
    ASSERT_FALSE(cfg);
    EXPECT_EQ(cfg.error(), "Failed to read " + (home.korvel() / "config.json").string() + ": " + kTooDeep);
    write_file(home.korvel() / "providers" / "codex.json", deep);
    auto pcfg = config::load_provider_config("codex");
    ASSERT_FALSE(pcfg);
    EXPECT_EQ(pcfg.error(), "Failed to read " + (home.korvel() / "providers" / "codex.json").string() + ": " + kTooDeep);

    // A package.json nested too deep names no project; the folder does.
    fs::path project = home.path() / "proj";
    // The name stands before the deep member, so a reader that used what it had parsed so far
    // would return from-json.
    write_file(project / "package.json", R"({"name":"from-json","x":)" + deep + "}");
    auto meta = project_metadata::extract_project_metadata(project.string());
    ASSERT_TRUE(meta) << meta.error();
    EXPECT_EQ(meta->name, "proj");
}

TEST(DeepInput, TheHostAnswersDeepAndOverlongLinesAndGoesOn) {
    TempHome home;
    Headless h(home.path());
    const std::string lines[] = {
        nested_arrays(kDeep),
        nested_objects(kDeep),
        R"({"id":1,"cmd":"load_config_command","args":{"a":)" + nested_mixed(kDeep) + "}}",
        std::string(commands::kMaxRequestLine + 1, 'x'),
    };
    // One host process serves all the lines, so each round also shows that the earlier ones did it
    // no harm.
    for (const auto& line : lines) {
        h.send_raw(line);
        // A refused line has no usable id, so its answer comes with a null one. Sending one line
        // at a time keeps it clear which line is being answered.
        auto answer = h.wait_answer_with_id(nullptr, std::chrono::seconds(30));
        ASSERT_TRUE(answer) << line.substr(0, 60) << h.stderr_text();
        EXPECT_EQ((*answer)["ok"], false);
        // Length decides the expected text: only a line over kMaxRequestLine gets the length
        // error, and the others get the depth error.
        EXPECT_EQ((*answer)["error"], line.size() > commands::kMaxRequestLine ? commands::line_too_long_text()
                                                                              : "Invalid request: " + kTooDeep);
        // An ordinary request must succeed straight away, which it would not if the rest of an
        // overlong line were taken for the next request.
        EXPECT_EQ(h.request("load_config_command")["ok"], true);
    }
    // End of input is the host's signal to finish, and exit code 0 shows it stopped normally.
    h.close_stdin();
    EXPECT_EQ(h.wait_exit(), 0);
}
