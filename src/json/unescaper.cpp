/*
 * Escapes text for a JSON string literal in one pass, copying stretches of ordinary bytes whole
 * and replacing just quotes, backslashes and bytes below 0x20.
 */
#include "json/unescaper.hpp"

namespace korvel::strict_record {

void append_escaped(std::string& out, std::string_view s) {
    static const char* const kHex = "0123456789abcdef";
    std::size_t run = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        // The pending run ends before this byte: for a"b, the run a goes out, then the escape, and
        // the next run starts at b.
        out.append(s.data() + run, i - run);
        run = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case 0x08: out += "\\b"; break;
            case 0x09: out += "\\t"; break;
            case 0x0A: out += "\\n"; break;
            case 0x0C: out += "\\f"; break;
            case 0x0D: out += "\\r"; break;
            default:
                out += "\\u00";
                out += kHex[c >> 4];
                out += kHex[c & 15];
        }
    }
    out.append(s.data() + run, s.size() - run);
}

}  // namespace korvel::strict_record
