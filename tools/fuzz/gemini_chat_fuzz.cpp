// A Gemini chat file: the strict read, whole and in pieces, the streamed
// conversion into the cache (its strings kept aside past a few bytes)
// against the whole-document one, the
// working-directory inference, and the project registry's reader.

#include <nlohmann/json.hpp>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>

#include "fuzz_support.hpp"
#include "json/json_util.hpp"
#include "providers/gemini_code/chat_conversion.hpp"
#include "providers/gemini_code/identity.hpp"
#include "providers/gemini_code/project_registry.hpp"
#include "util/file_io.hpp"

using namespace korvel;
namespace gemini = korvel::providers::gemini_code;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto text = fuzz::as_text(data, size);
    (void)gemini::GeminiProjectRegistry::parse(text);
    for (const auto& c : gemini::extract_candidate_paths_from_content(text))
        KORVEL_FUZZ_CHECK(!c.empty() && c.find('\n') == std::string::npos, c);

    auto session = gemini::parse_session(text);

    // In pieces of a few bytes the read takes the same messages and refuses
    // with the same words at the same place.
    const std::size_t step = size ? data[0] % 7 + 1 : 1;
    std::size_t at = 0, messages = 0;
    strict_record::Source pieces = [&](char* buf, std::size_t cap) -> Result<std::size_t> {
        std::size_t n = std::min({step, cap, text.size() - at});
        std::copy_n(text.data() + at, n, buf);
        at += n;
        return n;
    };
    auto head = gemini::read_chat(pieces, [&](gemini::GeminiMessage& m, const gemini::ChatHead&) -> Status {
        // A refused chat may hand on the messages before its fault.
        KORVEL_FUZZ_CHECK(!session || (messages < session->messages.size() && session->messages[messages].id == m.id),
                          m.id);
        ++messages;
        return {};
    });
    KORVEL_FUZZ_CHECK(static_cast<bool>(head) == static_cast<bool>(session), text);
    if (!session) {
        KORVEL_FUZZ_CHECK(session.error().find("line") != std::string::npos, session.error());
        KORVEL_FUZZ_CHECK(head.error() == session.error(), head.error() + " / " + session.error());
    } else {
        KORVEL_FUZZ_CHECK(messages == session->messages.size() && head->sessionId == session->sessionId &&
                              head->lastUpdated == session->lastUpdated,
                          text);
    }

    // The streamed conversion writes what the whole-document one does.
    int fd = ::memfd_create("chat", MFD_CLOEXEC);
    if (fd < 0) return 0;
    file_io::Fd owner(fd);
    if (file_io::write_fully(fd, text) != 0) return 0;
    const std::string chat = "/proc/self/fd/" + std::to_string(fd);
    // Strings past a few bytes are kept aside and copied back.
    gemini::ConversionLimits limits;
    limits.divert_over = size ? data[size - 1] % 24 : 0;
    auto converted = gemini::convert_chat(
        chat, fuzz::private_home(), "session-fuzz", [](const std::string&) { return std::optional<std::string>(); },
        limits);
    KORVEL_FUZZ_CHECK(static_cast<bool>(converted) == static_cast<bool>(session),
                      converted ? "converted" : converted.error());
    if (!session) return 0;

    auto cwd = gemini::infer_cwd_from_session(*session, session->projectHash);
    if (cwd) KORVEL_FUZZ_CHECK(gemini::sha256_hex(*cwd) == session->projectHash, *cwd);
    KORVEL_FUZZ_CHECK(converted->cwd == cwd, cwd ? *cwd : "none");
    auto transcript = gemini::to_jsonl(*session, cwd);
    KORVEL_FUZZ_CHECK(static_cast<bool>(transcript), transcript ? "" : transcript.error());
    auto written = file_io::read_file(converted->file);
    KORVEL_FUZZ_CHECK(written && *written == *transcript, written ? *written : written.error());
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
