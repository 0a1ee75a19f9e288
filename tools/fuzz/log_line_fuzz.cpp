// Log reading: the application-log line converter on the input, and the
// whole log reader (JSON entries, Codex and OpenCode lines) on the input
// written as one of the logs.

#include <nlohmann/json.hpp>

#include "fuzz_support.hpp"
#include "logging.hpp"
#include "log_entry.hpp"
#include "providers/registry.hpp"

using namespace korvel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const fs::path logs = fuzz::private_home() / ".korvel" / "logs";
    static const char* names[] = {"app", "codex", "opencode", "claude-code"};
    auto text = fuzz::as_text(data, size);
    if (auto e = logging::convert_app_line(text)) {
        KORVEL_FUZZ_CHECK(e->provider == "app" || text.find("provider=\"") != std::string_view::npos, text);
        (void)dump_compact(logging::to_json(*e));
    }
    if (size == 0) return 0;
    const char* name = names[data[0] % 4];
    fuzz::write_bytes(logs / (std::string(name) + ".log"), text.substr(1));
    const auto* p = providers::find_provider(name);
    auto entries = logging::read_provider_logs(name, data[0] & 0x80 ? std::optional<std::uint64_t>(2) : std::nullopt,
                                               p ? p->convert_log_line : nullptr);
    KORVEL_FUZZ_CHECK(entries, entries.error());
    for (const auto& e : *entries) {
        std::string out = dump_compact(logging::to_json(e));
        KORVEL_FUZZ_CHECK(parse_json_strict(out), out);
    }
    return 0;
}
