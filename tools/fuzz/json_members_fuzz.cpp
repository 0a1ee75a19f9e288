// The member reader against the full lenient parse: same success, same
// error text, same values for the listed keys.

#include <nlohmann/json.hpp>

#include "fuzz_support.hpp"
#include "json/json_util.hpp"

using namespace korvel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto text = fuzz::as_text(data, size);
    auto part = parse_json_members(text, {"timestamp", "cwd", "payload"});
    auto full = parse_json_lenient(text);
    KORVEL_FUZZ_CHECK(part.ok() == full.ok(), text);
    if (!full) {
        KORVEL_FUZZ_CHECK(part.error() == full.error(), full.error());
        return 0;
    }
    if (!full->is_object()) {
        KORVEL_FUZZ_CHECK(*part == *full, text);
        return 0;
    }
    for (const char* k : {"timestamp", "cwd", "payload"}) {
        auto a = part->find(k), b = full->find(k);
        KORVEL_FUZZ_CHECK((a == part->end()) == (b == full->end()), k);
        if (b != full->end()) KORVEL_FUZZ_CHECK(*a == *b, k);
    }
    KORVEL_FUZZ_CHECK(part->size() <= 3, text);
    return 0;
}
