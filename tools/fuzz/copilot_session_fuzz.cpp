// Copilot's session document and configuration, and the project rule run
// on what they give.

#include <nlohmann/json.hpp>

#include "fuzz_support.hpp"
#include "providers/github_copilot/parser.hpp"

using namespace korvel;
namespace cp = korvel::providers::github_copilot;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)fuzz::private_home();
    auto text = fuzz::as_text(data, size);
    static const std::vector<std::string> trusted = {"/srv/app", "~/work/", "/", "", "relative/dir"};
    if (auto s = cp::parse_session(text)) {
        (void)cp::detect_project_and_cwd_from_timeline(s->timeline, trusted);
        for (const auto& e : s->timeline) (void)dump_compact(ojson(e.other));
    }
    if (auto c = cp::parse_copilot_config(text)) {
        (void)cp::match_trusted_folder_with_cwd("/srv/app/src/main.cpp", c->trusted_folders);
        for (const auto& f : c->trusted_folders) (void)cp::folder_name(f);
    }
    // The input as a path and as a folder.
    std::string s(text.substr(0, 4096));
    (void)cp::folder_name(s);
    (void)cp::match_trusted_folder_with_cwd(s, trusted);
    return 0;
}
