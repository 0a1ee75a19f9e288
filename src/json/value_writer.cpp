/*
 * Serializes a parsed value recursively into a buffered writer, adding the punctuation of
 * containers itself and leaving plain scalars to the library's dump. Strings pass through a reused
 * slice buffer, and spooled text is read back through the spool. The first error from a nested
 * value ends the write, leaving what was already put in the writer.
 */
#include "json/value_writer.hpp"

#include <nlohmann/json.hpp>

#include "json/unescaper.hpp"
#include "util/utf8.hpp"

namespace korvel {

namespace {
constexpr std::size_t kSlice = 64 * 1024;
}  // namespace

Status ValueWriter::value(const json& v) {
    switch (v.type()) {
        case json::value_t::string: string(v.get_ref<const std::string&>()); return {};
        case json::value_t::binary: {
            auto ref = strict_record::text_ref(v);
            // A binary value that is no text reference goes on to the library's dump below.
            if (!ref) break;
            if (!spool_) return err(ErrorCode::Other, "A text reference without its spool");
            return strict_record::write_quoted(*spool_, *ref, [&](std::string_view s) { out_.put(s); });
        }
        case json::value_t::object: {
            out_.put('{');
            bool first = true;
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (!first) out_.put(',');
                first = false;
                string(it.key());
                out_.put(':');
                KORVEL_TRY(value(*it));
            }
            out_.put('}');
            return {};
        }
        case json::value_t::array: {
            out_.put('[');
            bool first = true;
            for (const auto& e : v) {
                if (!first) out_.put(',');
                first = false;
                KORVEL_TRY(value(e));
            }
            out_.put(']');
            return {};
        }
        default: break;
    }
    out_.put(v.dump(-1, ' ', false, json::error_handler_t::replace));
    return {};
}

void ValueWriter::string(const std::string& s) {
    // Not UTF-8: the library's replacement decides (never so for what a read gave).
    if (!is_valid_utf8(s)) {
        out_.put(json(s).dump(-1, ' ', false, json::error_handler_t::replace));
        return;
    }
    out_.put('"');
    // A slice may end inside a UTF-8 character; the output is the same, because bytes from 0x80 up
    // are copied unchanged and an escape depends on one byte alone.
    for (std::size_t at = 0; at < s.size(); at += kSlice) {
        slice_.clear();
        strict_record::append_escaped(slice_, std::string_view(s).substr(at, kSlice));
        out_.put(slice_);
    }
    out_.put('"');
}

}  // namespace korvel
