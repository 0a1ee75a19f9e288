// The session-file facts reader (working directory, first and last
// timestamps) on the input written as a file, for each provider rule.

#include "fuzz_support.hpp"
#include "providers/session_file_facts.hpp"
#include "util/timestamp.hpp"
#include "util/utf8.hpp"

using namespace korvel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const fs::path file = fuzz::private_home() / "session.jsonl";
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
    if (facts.cwd) KORVEL_FUZZ_CHECK(is_valid_utf8(*facts.cwd), *facts.cwd);
    (void)providers::db_helpers::parse_rfc3339(text.substr(0, 64));
    return 0;
}
