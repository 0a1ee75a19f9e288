/*
 * Turns the text of an ignore file into a list of globs with flags, then tells for a path which of
 * them decides. Parsing strips the "!", the closing "/" and the leading "/" from a line and keeps
 * them as flags, so the matcher sees a bare glob. Matching walks the list from its end and hands
 * each candidate to a recursive glob matcher, whose extra return codes cut short retries that
 * cannot succeed.
 */
#include "util/ignore_rules.hpp"

#include <cctype>
#include <cstring>

namespace korvel::ignore_rules {
namespace {

// A pattern longer than any real one, or a file with more patterns than any
// real one, is cut: matching stays cheap whatever a repository ships.
constexpr std::size_t kMaxPatternBytes = 1024;
constexpr std::size_t kMaxPatterns = 10000;

// kNoMatch lets an enclosing star try one byte further. kAbortAll ends every star's search, as
// when the text has run out. kAbortToStarStar ends only the stars that stop at "/"; one that
// crosses slashes goes on.
enum { kMatch = 0, kNoMatch = 1, kAbortAll = -1, kAbortToStarStar = -2 };

// git's dowild, over views: end of view plays the part of the NUL.
struct Wild {
    std::string_view p, t;
    bool pathname;

    // Reading past the end gives 0, so looking ahead with pc(pi + 1) needs no bounds check.
    unsigned char pc(std::size_t i) const { return i < p.size() ? static_cast<unsigned char>(p[i]) : 0; }
    unsigned char tc(std::size_t i) const { return i < t.size() ? static_cast<unsigned char>(t[i]) : 0; }

    static bool is_glob_special(unsigned char c) { return c == '*' || c == '?' || c == '[' || c == '\\'; }

    // 1 or 0 for a known class name, -1 for an unknown one. The byte comes unsigned because the
    // <cctype> functions are undefined for negative values other than EOF.
    static int class_match(std::string_view name, unsigned char c) {
        int ch = c;
        if (name == "alnum") return std::isalnum(ch) != 0;
        if (name == "alpha") return std::isalpha(ch) != 0;
        if (name == "blank") return ch == ' ' || ch == '\t';
        if (name == "cntrl") return std::iscntrl(ch) != 0;
        if (name == "digit") return std::isdigit(ch) != 0;
        if (name == "graph") return std::isgraph(ch) != 0;
        if (name == "lower") return std::islower(ch) != 0;
        if (name == "print") return std::isprint(ch) != 0;
        if (name == "punct") return std::ispunct(ch) != 0;
        if (name == "space") return std::isspace(ch) != 0;
        if (name == "upper") return std::isupper(ch) != 0;
        if (name == "xdigit") return std::isxdigit(ch) != 0;
        return -1;
    }

    int run(std::size_t pi, std::size_t ti) const {
        // Each `continue` in the switch consumes one byte of both pattern and text through these
        // increments.
        for (; pi < p.size(); ++ti, ++pi) {
            unsigned char p_ch = pc(pi);
            unsigned char t_ch = tc(ti);
            // Only a star can still match once the text is used up.
            if (t_ch == 0 && p_ch != '*') return kAbortAll;
            switch (p_ch) {
                case '\\':
                    // A lone backslash at the end of the pattern reads 0 here, which t_ch cannot
                    // equal at this point, so it fails.
                    p_ch = pc(++pi);
                    if (t_ch != p_ch) return kNoMatch;
                    continue;
                default:
                    if (t_ch != p_ch) return kNoMatch;
                    continue;
                case '?':
                    if (pathname && t_ch == '/') return kNoMatch;
                    continue;
                case '*': {
                    bool match_slash;
                    if (pc(++pi) == '*') {
                        std::size_t prev = pi - 1;  // the first '*'
                        while (pc(++pi) == '*') {
                        }
                        if ((prev == 0 || pc(prev - 1) == '/') &&
                            (pi >= p.size() || pc(pi) == '/' || (pc(pi) == '\\' && pc(pi + 1) == '/'))) {
                            // "**/" may stand for no directory at all.
                            if (pc(pi) == '/' && run(pi + 1, ti) == kMatch) return kMatch;
                            match_slash = true;
                        } else {
                            match_slash = !pathname;
                        }
                    } else {
                        match_slash = !pathname;
                    }
                    if (pi >= p.size()) {
                        if (!match_slash && t.find('/', ti) != std::string_view::npos) return kNoMatch;
                        return kMatch;
                    }
                    if (!match_slash && pc(pi) == '/') {
                        std::size_t slash = t.find('/', ti);
                        if (slash == std::string_view::npos) return kNoMatch;
                        ti = slash;
                        // The loop's increments consume the slash of both.
                        break;
                    }
                    while (true) {
                        if (t_ch == 0) break;
                        // With a literal after the star, only places where that byte occurs are
                        // worth a recursion: "*c" on "abc" tries index 2 alone.
                        if (!is_glob_special(pc(pi))) {
                            unsigned char want = pc(pi);
                            while ((t_ch = tc(ti)) != 0 && (match_slash || t_ch != '/')) {
                                if (t_ch == want) break;
                                ++ti;
                            }
                            if (t_ch != want) return kNoMatch;
                        }
                        int m = run(pi, ti);
                        if (m != kNoMatch) {
                            // A star that crosses slashes ignores kAbortToStarStar and moves on;
                            // other results are final for this star.
                            if (!match_slash || m != kAbortToStarStar) return m;
                        } else if (!match_slash && t_ch == '/') {
                            // Going further would make this star swallow a slash.
                            return kAbortToStarStar;
                        }
                        t_ch = tc(++ti);
                    }
                    return kAbortAll;
                }
                case '[': {
                    p_ch = pc(++pi);
                    if (p_ch == '!') p_ch = '^';
                    bool negated = p_ch == '^';
                    if (negated) p_ch = pc(++pi);
                    unsigned char prev_ch = 0;
                    bool matched = false;
                    // The closing bracket is tested only after one member has been read, so a "]"
                    // in first place is literal: "[]a]" matches "]" or "a".
                    do {
                        if (p_ch == 0) return kAbortAll;
                        if (p_ch == '\\') {
                            p_ch = pc(++pi);
                            if (p_ch == 0) return kAbortAll;
                            if (t_ch == p_ch) matched = true;
                        } else if (p_ch == '-' && prev_ch && pc(pi + 1) && pc(pi + 1) != ']') {
                            p_ch = pc(++pi);
                            if (p_ch == '\\') {
                                p_ch = pc(++pi);
                                if (p_ch == 0) return kAbortAll;
                            }
                            if (t_ch <= p_ch && t_ch >= prev_ch) matched = true;
                            p_ch = 0;  // a range is no start of the next one
                        } else if (p_ch == '[' && pc(pi + 1) == ':') {
                            // In "[[:digit:]]" pi is 1, start 3 and end 9, so the name is the 5
                            // bytes from 3. Setting pi to 9 then lets the step below reach the
                            // outer "]".
                            std::size_t start = pi + 2;
                            std::size_t end = start;
                            while (end < p.size() && pc(end) != ']') ++end;
                            if (end >= p.size()) return kAbortAll;
                            if (end == start || pc(end - 1) != ':') {
                                // Not a class: a literal '['.
                                if (t_ch == '[') matched = true;
                            } else {
                                int c = class_match(p.substr(start, end - 1 - start), t_ch);
                                // An unknown class name fails the whole pattern, not just this
                                // member.
                                if (c < 0) return kAbortAll;
                                if (c) matched = true;
                                pi = end;
                                p_ch = 0;
                            }
                        } else if (t_ch == p_ch) {
                            matched = true;
                        }
                        // This is 0 after a range or a class, so "[a-c-e]" takes a to c, "-" and
                        // "e".
                        prev_ch = p_ch;
                        p_ch = pc(++pi);
                    } while (p_ch != ']');
                    // With pathname set, brackets never take a slash, not even negated ones such
                    // as "[^a]".
                    if (matched == negated || (pathname && t_ch == '/')) return kNoMatch;
                    continue;
                }
            }
        }
        // The pattern is used up, so text left over means it matched only a prefix.
        return ti < t.size() ? kNoMatch : kMatch;
    }
};

bool has_unescaped_slash(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\') {
            ++i;
            continue;
        }
        if (s[i] == '/') return true;
    }
    return false;
}

}  // namespace

bool wildmatch(std::string_view pattern, std::string_view text, bool pathname) {
    return Wild{pattern, text, pathname}.run(0, 0) == kMatch;
}

IgnoreFile IgnoreFile::parse(std::string_view text) {
    IgnoreFile f;
    std::size_t pos = 0;
    while (pos < text.size() && f.patterns_.size() < kMaxPatterns) {
        std::size_t nl = text.find('\n', pos);
        std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        pos = nl == std::string_view::npos ? text.size() : nl + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Trailing spaces go unless escaped.
        while (!line.empty() && line.back() == ' ') {
            // An odd run of backslashes escapes the space: one before it keeps the space, two are
            // an escaped backslash and the space goes. A kept space retains its backslash, which
            // the matcher resolves.
            std::size_t backslashes = 0;
            for (std::size_t i = line.size() - 1; i > 0 && line[i - 1] == '\\'; --i) ++backslashes;
            if (backslashes % 2 == 1) break;
            line.remove_suffix(1);
        }
        // Tested before "!" is taken off, so "!#a" is a negated pattern, not a comment. An
        // overlong line is dropped whole, since a shortened glob would match other paths.
        if (line.empty() || line.front() == '#' || line.size() > kMaxPatternBytes ||
            line.find('\0') != std::string_view::npos)
            continue;
        Pattern p;
        if (line.front() == '!') {
            p.negated = true;
            line.remove_prefix(1);
        }
        if (!line.empty() && line.back() == '/') {
            p.dir_only = true;
            line.remove_suffix(1);
        }
        if (line.empty()) continue;
        // The order matters: the closing slash is already gone, so "build/" matches at any depth,
        // while the leading one is still there, so "/build" is tied to the file's directory.
        p.anchored = has_unescaped_slash(line);
        if (line.front() == '/') line.remove_prefix(1);
        if (line.empty()) continue;
        p.glob = std::string(line);
        f.patterns_.push_back(std::move(p));
    }
    return f;
}

// Only the path given is tested, not its parents: "build/" does not hit "build/a.o", so a caller
// has to ask about the directory itself.
Match IgnoreFile::match(std::string_view relative, bool is_dir) const {
    std::string_view base = relative;
    if (auto slash = base.rfind('/'); slash != std::string_view::npos) base.remove_prefix(slash + 1);
    for (auto it = patterns_.rbegin(); it != patterns_.rend(); ++it) {
        if (it->dir_only && !is_dir) continue;
        // Without an inner or leading slash a glob sees only the last component: "*.o" hits
        // "a/b.o" through "b.o".
        bool hit = it->anchored ? wildmatch(it->glob, relative, true) : wildmatch(it->glob, base, false);
        // Walking backwards, the first hit is the last matching line: after "*.log" and
        // "!keep.log", "keep.log" gives Include.
        if (hit) return it->negated ? Match::Include : Match::Ignore;
    }
    return Match::None;
}

}  // namespace korvel::ignore_rules
