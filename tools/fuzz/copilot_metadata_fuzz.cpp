// The Copilot snapshot index (metadata.json). What is accepted writes back
// to text that reads as the same index.

#include <nlohmann/json.hpp>

#include "fuzz_support.hpp"
#include "providers/github_copilot/snapshot.hpp"

using namespace korvel;
namespace cs = korvel::providers::github_copilot;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto text = fuzz::as_text(data, size);
    auto m = cs::parse_metadata(text);
    if (!m) return 0;
    std::string out = dump_indented(cs::to_json(*m));
    auto back = cs::parse_metadata(out);
    KORVEL_FUZZ_CHECK(back, out);
    KORVEL_FUZZ_CHECK(dump_indented(cs::to_json(*back)) == out, out);
    for (auto& [key, entry] : m->sessions) {
        if (auto active = entry.get_active_snapshot_mut()) (void)*active;
        (void)entry.close_active_snapshot();
    }
    return 0;
}
