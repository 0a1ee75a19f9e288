/*
 * Takes requests off an input stream in two steps: read_request_line collects one line within a
 * byte limit, and parse_request_line checks it and sorts it into blank, request or invalid.
 * Neither keeps state between calls, and a bad line yields an answer text, so the caller can go on
 * with the next one.
 */
#include "commands/request_line.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>

namespace korvel::commands {

RequestLine parse_request_line(std::string_view line) {
    RequestLine r;
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) return r;
    auto invalid = [&r](std::string text) {
        r.kind = RequestLine::Kind::Invalid;
        r.error = std::move(text);
        return std::move(r);
    };
    // Depth-bounded, so copying id and args below cannot recurse without end.
    auto parsed = parse_json_strict(line);
    if (!parsed) return invalid("Invalid request: " + parsed.error());
    ojson& req = *parsed;
    if (!req.is_object() || !req.contains("id"))
        return invalid("Invalid request: expected an object with \"id\", \"cmd\" and \"args\"");
    // Taken before "cmd" and "args" are checked, so a refusal from here on still carries the id it
    // answers.
    r.id = std::move(req["id"]);
    auto cmd = req.find("cmd");
    if (cmd == req.end() || !cmd->is_string()) return invalid("Invalid request: \"cmd\" must be a string");
    if (auto a = req.find("args"); a != req.end() && !a->is_null()) {
        if (!a->is_object()) return invalid("Invalid request: \"args\" must be an object");
        r.args = std::move(*a);
    }
    r.cmd = std::move(cmd->get_ref<std::string&>());
    r.kind = RequestLine::Kind::Request;
    return r;
}

LineRead read_request_line(std::istream& in, std::string& out, std::size_t max) {
    out.clear();
    std::streambuf* sb = in.rdbuf();
    if (!sb) return LineRead::End;
    bool any = false, too_long = false;
    for (;;) {
        // Reading the buffer directly bypasses the stream's own state handling, hence the eofbit
        // set by hand below.
        int c = sb->sbumpc();
        if (c == std::char_traits<char>::eof()) {
            in.setstate(std::ios::eofbit);
            if (!any) return LineRead::End;
            break;
        }
        any = true;
        if (c == '\n') break;
        // Bytes past the limit are still consumed, so the next call starts at a fresh line. With
        // max 4, "abcd" is a Line and "abcde" is TooLong.
        if (out.size() < max)
            out.push_back(static_cast<char>(c));
        else
            too_long = true;
    }
    if (!too_long) return LineRead::Line;
    std::string().swap(out);  // give the memory back
    return LineRead::TooLong;
}

std::string line_too_long_text(std::size_t max) {
    return "Invalid request: line longer than " + std::to_string(max) + " bytes";
}

}  // namespace korvel::commands
