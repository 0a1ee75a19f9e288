// A Gemini chat file: the strict read, the conversion of what it accepts,
// the working-directory inference, and the project registry's reader.

#include <nlohmann/json.hpp>

#include "fuzz_support.hpp"
#include "json_util.hpp"
#include "providers/gemini_code/identity.hpp"
#include "providers/gemini_code/project_registry.hpp"

using namespace korvel;
namespace gemini = korvel::providers::gemini_code;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto text = fuzz::as_text(data, size);
    (void)gemini::GeminiProjectRegistry::parse(text);
    for (const auto& c : gemini::extract_candidate_paths_from_content(text))
        KORVEL_FUZZ_CHECK(!c.empty() && c.find('\n') == std::string::npos, c);

    auto session = gemini::parse_session(text);
    if (!session) {
        KORVEL_FUZZ_CHECK(session.error().find("line") != std::string::npos, session.error());
        return 0;
    }
    auto cwd = gemini::infer_cwd_from_session(*session, session->projectHash);
    if (cwd) KORVEL_FUZZ_CHECK(gemini::sha256_hex(*cwd) == session->projectHash, *cwd);
    auto transcript = gemini::to_jsonl(*session, cwd);
    KORVEL_FUZZ_CHECK(static_cast<bool>(transcript), transcript ? "" : transcript.error());
    std::size_t pos = 0;
    while (pos < transcript->size()) {
        std::size_t nl = transcript->find('\n', pos);
        if (nl == std::string::npos) nl = transcript->size();
        auto line = parse_json_strict(std::string_view(*transcript).substr(pos, nl - pos));
        KORVEL_FUZZ_CHECK(line && line->is_object() && (*line)["provider"] == "gemini-code", transcript->substr(pos, nl - pos));
        pos = nl + 1;
    }
    return 0;
}
