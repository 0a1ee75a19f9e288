// The head of a Codex session file (id and working directory from the first
// ten lines), and the session id in a file stem.

#include <nlohmann/json.hpp>

#include "fuzz_support.hpp"
#include "providers/codex/watcher.hpp"

using namespace korvel;
namespace cw = korvel::providers::codex;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const fs::path file = fuzz::private_home() / "rollout.jsonl";
    auto text = fuzz::as_text(data, size);
    fuzz::write_bytes(file, text);
    auto head = cw::read_head(file);
    if (head.session_id) KORVEL_FUZZ_CHECK(is_valid_utf8(*head.session_id), *head.session_id);
    if (head.cwd) KORVEL_FUZZ_CHECK(is_valid_utf8(*head.cwd), *head.cwd);

    std::string stem(text.substr(0, 256));
    if (auto id = cw::session_id_from_stem(stem)) {
        KORVEL_FUZZ_CHECK(id->size() == 36, *id);
        KORVEL_FUZZ_CHECK(stem.find(*id) != std::string::npos, stem);
    }
    std::vector<std::string> below;
    for (std::size_t i = 0, j; i <= stem.size(); i = j + 1) {
        j = stem.find('/', i);
        if (j == std::string::npos) j = stem.size();
        below.push_back(stem.substr(i, j - i));
    }
    (void)cw::is_session_location(below);
    return 0;
}
