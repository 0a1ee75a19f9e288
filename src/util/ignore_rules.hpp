#pragma once
// Ignore files in git's syntax (.gitignore, .git/info/exclude, .ignore):
// their patterns and git's glob matching.

#include <string>
#include <string_view>
#include <vector>

namespace korvel::ignore_rules {

// git's wildmatch: "*" and "?" stop at "/" when `pathname` is set, "**"
// between slashes spans directories, "[...]" classes, "\" escapes.
bool wildmatch(std::string_view pattern, std::string_view text, bool pathname);

enum class Match { None, Ignore, Include };

// The patterns of one ignore file, matched against paths relative to the
// directory that holds it. The last matching pattern decides.
class IgnoreFile {
public:
    static IgnoreFile parse(std::string_view text);
    // `relative`: "a/b/c" below the file's directory, no leading slash.
    Match match(std::string_view relative, bool is_dir) const;
    bool empty() const { return patterns_.empty(); }

private:
    struct Pattern {
        std::string glob;
        bool negated = false, dir_only = false, anchored = false;
    };
    std::vector<Pattern> patterns_;
};

}  // namespace korvel::ignore_rules
