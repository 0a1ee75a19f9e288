// The session-file facts reader (working directory, first and last
// timestamps) on the input written as a file, for each provider rule; and,
// with a small line bound, against the same text with its longer lines
// emptied read without one.

#include <nlohmann/json.hpp>

#include "fuzz_support.hpp"
#include "providers/session_file_facts.hpp"
#include "util/timestamp.hpp"
#include "util/utf8.hpp"

using namespace korvel;
using providers::db_helpers::FactsLimits;

namespace {

std::string blank_long_lines(std::string_view text, std::size_t max) {
    std::string out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        std::size_t end = nl == std::string_view::npos ? text.size() : nl;
        if (end - pos <= max) out.append(text.substr(pos, end - pos));
        if (nl != std::string_view::npos) out += '\n';
        pos = end + 1;
    }
    return out;
}

std::optional<std::int64_t> ms(const std::optional<database::UtcTime>& t) {
    if (!t) return std::nullopt;
    return t->millis();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const fs::path file = fuzz::private_home() / "session.jsonl";
    static const fs::path model = fuzz::private_home() / "model.jsonl";
    static const char* providers[] = {"claude-code", "codex", "github-copilot", "opencode", "other"};
    if (size == 0) return 0;
    const char* provider = providers[data[0] % 5];
    auto text = fuzz::as_text(data + 1, size - 1);
    fuzz::write_bytes(file, text);
    auto facts = providers::db_helpers::read_session_file_facts(provider, file);
    KORVEL_FUZZ_CHECK(!facts.read_error, *facts.read_error);
    KORVEL_FUZZ_CHECK(facts.has_lines == !text.empty(), provider);
    // An end is only found after a start.
    KORVEL_FUZZ_CHECK(!facts.end || facts.start, provider);
    // A timed line is a record; only the tools with a record rule can hold none.
    const bool record_rule = data[0] % 5 < 3;
    KORVEL_FUZZ_CHECK(!facts.no_session || (record_rule && !facts.start), provider);
    // An end is never before the start where it is the latest time.
    if (data[0] % 5 == 2 && facts.end)
        KORVEL_FUZZ_CHECK(ms(facts.end) >= ms(facts.start), provider);
    if (facts.cwd) KORVEL_FUZZ_CHECK(is_valid_utf8(*facts.cwd), *facts.cwd);
    (void)providers::db_helpers::parse_rfc3339(text.substr(0, 64));

    FactsLimits bounded, unbounded;
    bounded.max_line = 1 + static_cast<std::size_t>(data[0] / 5) * 4;
    unbounded.max_line = SIZE_MAX;
    auto got = providers::db_helpers::read_session_file_facts(provider, file, bounded);
    fuzz::write_bytes(model, blank_long_lines(text, bounded.max_line));
    auto want = providers::db_helpers::read_session_file_facts(provider, model, unbounded);
    KORVEL_FUZZ_CHECK(got.cwd == want.cwd, provider);
    KORVEL_FUZZ_CHECK(ms(got.start) == ms(want.start), provider);
    KORVEL_FUZZ_CHECK(ms(got.end) == ms(want.end), provider);
    KORVEL_FUZZ_CHECK(got.no_session == want.no_session, provider);
    return 0;
}
