#pragma once
// What the two notification services share: the changes they make, what a
// watched path is, and the one way a folder is listed and compared with
// its last listing (fs_notify.cpp). Not for use outside util/fs_notify*.

#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "util/fs_notify.hpp"

namespace korvel::fs_notify::internal {

std::int64_t ns_of(const timespec& t);
std::int64_t now_ns();

Change make_change(ChangeKind kind, ModifyKind mod, fs::path p, bool is_dir);
Change root_change(ChangeKind kind, const fs::path& root, bool is_dir);

// What a watched path is: its kind and identity.
struct RootId {
    bool is_dir = false;
    std::uint64_t dev = 0, ino = 0;
    bool operator==(const RootId&) const = default;
};
std::optional<RootId> root_id(const fs::path& p);

// Of a service's watched paths (each with `missing` once its loss was
// reported): the first lost now, and how many are.
template <class Roots>
std::optional<fs::path> first_missing(const Roots& roots) {
    for (const auto& [path, r] : roots)
        if (r.missing) return path;
    return std::nullopt;
}
template <class Roots>
int count_missing(const Roots& roots) {
    int n = 0;
    for (const auto& [path, r] : roots) n += r.missing ? 1 : 0;
    return n;
}

// Whether `p` lies below `base` (not equal to it), by their components.
bool is_below(const fs::path& base, const fs::path& p);

// One entry of a folder as a listing holds it. A link is taken for what it
// leads to (a dangling one is left out), but only a real directory is one.
struct Stamp {
    bool is_dir = false;
    bool is_link = false;  // the entry is a link (to what the rest describes)
    bool to_dir = false;   // a link that leads to a folder
    std::int64_t mtime = 0, ctime = 0;
    std::uint64_t size = 0, dev = 0, ino = 0;
    bool operator==(const Stamp&) const = default;
};

// The status of one path, as a listing records it.
std::optional<Stamp> stamp_of(const fs::path& p);

// A folder's entries by name.
using Listing = std::map<std::string, Stamp>;
Listing list_folder(const fs::path& dir);

// The one rule for "modified": a file whose size, identity or
// modification time moved. A move of its change time alone (attributes,
// a write that put the time back) is for its content to tell, where the
// caller knows it.
bool modified(const Stamp& before, const Stamp& now);

// A folder's listing against its last: `created` for every name new (or a
// directory replaced by another), `changed` for a file whose stamp moved
// (the caller decides by modified() and, if it has them, the contents),
// `removed` for every name gone.
template <class Created, class Changed, class Removed>
void compare(const Listing& before, const Listing& now, Created created, Changed changed, Removed removed) {
    for (const auto& [name, e] : now) {
        auto old = before.find(name);
        if (old == before.end() || (e.is_dir && old->second.is_dir && old->second.ino != e.ino) ||
            e.is_dir != old->second.is_dir) {
            created(name, e, old == before.end() ? nullptr : &old->second);
        } else if (!e.is_dir && !(old->second == e)) {
            changed(name, old->second, e);
        }
    }
    for (const auto& [name, e] : before)
        if (!now.count(name)) removed(name, e);
}

}  // namespace korvel::fs_notify::internal
