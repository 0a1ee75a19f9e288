// The settings records as read from their files: strict parse, then the
// record reader. What is accepted writes back to the same record.

#include <nlohmann/json.hpp>

#include "fuzz_support.hpp"
#include "settings.hpp"
#include "activity_log_entry.hpp"

using namespace korvel;

// The same parsed value is offered to each of the three readers in turn, so one input can exercise
// several; a refusal only skips that reader's block.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto text = fuzz::as_text(data, size);
    auto parsed = parse_json_strict(text);
    if (!parsed) return 0;
    const ojson& v = *parsed;

    if (auto c = korvel_config_from_json(v)) {
        std::string out = dump_indented(to_json(*c));
        auto back = parse_json_strict(out);
        KORVEL_FUZZ_CHECK(back, out);
        auto again = korvel_config_from_json(*back);
        // Equality covers the whole record, so a compared field that the writer drops or the
        // reader alters stops the run here, with the written text as the detail.
        KORVEL_FUZZ_CHECK(again && *again == *c, out);
    }
    if (auto c = provider_config_from_json(v)) {
        std::string out = dump_indented(to_json(*c));
        auto back = parse_json_strict(out);
        KORVEL_FUZZ_CHECK(back, out);
        auto again = provider_config_from_json(*back);
        KORVEL_FUZZ_CHECK(again && *again == *c, out);
    }
    if (auto e = activity_log_entry_from_json(v)) {
        std::string out = dump_compact(to_json(*e));
        auto back = parse_json_strict(out);
        KORVEL_FUZZ_CHECK(back, out);
        auto again = activity_log_entry_from_json(*back);
        // Only message and details are compared, so a change to another field on the way through
        // text would not stop the run.
        KORVEL_FUZZ_CHECK(again && again->message == e->message && again->details == e->details, out);
    }
    (void)json_type_name(v);
    (void)dump_compact(v);
    return 0;
}
