// One request line of the headless host, and the bounded line reader over
// the same bytes.

#include <nlohmann/json.hpp>

#include <sstream>

#include "commands/request_line.hpp"
#include "fuzz_support.hpp"

using namespace korvel;
using commands::RequestLine;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto text = fuzz::as_text(data, size);
    auto r = commands::parse_request_line(text);
    switch (r.kind) {
        case RequestLine::Kind::Blank:
            KORVEL_FUZZ_CHECK(r.id.is_null() && r.error.empty(), text);
            break;
        case RequestLine::Kind::Invalid:
            KORVEL_FUZZ_CHECK(r.error.rfind("Invalid request: ", 0) == 0, r.error);
            break;
        case RequestLine::Kind::Request: {
            KORVEL_FUZZ_CHECK(r.args.is_object() && r.error.empty(), text);
            // The answer the host writes around id and value must read back.
            ojson answer = ojson::object();
            answer["id"] = r.id;
            answer["ok"] = true;
            answer["value"] = r.args;
            auto back = parse_json_strict(dump_compact(answer));
            KORVEL_FUZZ_CHECK(back && (*back)["id"] == r.id && (*back)["value"] == r.args, text);
            break;
        }
    }

    // Small bound, so that over-long lines are common.
    std::istringstream in{std::string(text)};
    std::string line;
    std::size_t lines = 0, consumed = 0;
    for (;;) {
        auto read = commands::read_request_line(in, line, 64);
        if (read == commands::LineRead::End) break;
        KORVEL_FUZZ_CHECK(line.size() <= 64, text);
        KORVEL_FUZZ_CHECK(line.find('\n') == std::string::npos, text);
        if (read == commands::LineRead::Line) consumed += line.size();
        (void)commands::parse_request_line(line);
        ++lines;
        KORVEL_FUZZ_CHECK(lines <= size, text);
    }
    KORVEL_FUZZ_CHECK(consumed <= size, text);
    return 0;
}
