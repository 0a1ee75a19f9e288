#pragma once
// Builds OpenCode storage trees for the tests.

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <string>

#include "json/json_util.hpp"
#include "test_support.hpp"

namespace korvel::test {

class OpenCodeTree {
public:
    explicit OpenCodeTree(fs::path storage) : root_(std::move(storage)) { fs::create_directories(root_); }
    const fs::path& root() const { return root_; }

    fs::path project(const std::string& id, const std::string& worktree, const ojson& time = ojson::object()) const {
        return put(root_ / "project" / (id + ".json"), {{"id", id}, {"worktree", worktree}, {"time", time}});
    }
    fs::path session(const std::string& project_id, const std::string& id, const ojson& extra = ojson::object()) const {
        ojson o = {{"id", id}, {"projectID", project_id}, {"time", ojson::object()}};
        o.update(extra);
        return put(root_ / "session" / project_id / (id + ".json"), o);
    }
    fs::path message(const std::string& session_id, const std::string& id, const std::string& role,
                     const ojson& time) const {
        return put(root_ / "message" / session_id / (id + ".json"),
                   {{"id", id}, {"role", role}, {"sessionID", session_id}, {"time", time.is_null() ? ojson::object() : time}});
    }
    // A part of `type` with the given further keys.
    fs::path part(const std::string& message_id, const std::string& id, const std::string& type,
                  const ojson& extra = ojson::object()) const {
        ojson o = {{"id", id}, {"type", type}, {"messageID", message_id}, {"sessionID", "s"}};
        o.update(extra);
        return put(root_ / "part" / message_id / (id + ".json"), o);
    }
    fs::path text_part(const std::string& message_id, const std::string& id, const std::string& text,
                       std::int64_t start) const {
        return part(message_id, id, "text", {{"text", text}, {"time", {{"start", start}}}});
    }
    fs::path raw(const std::string& rel, const std::string& text) const {
        write_file(root_ / rel, text);
        return root_ / rel;
    }

private:
    static fs::path put(const fs::path& p, const ojson& o) {
        write_file(p, o.dump());
        return p;
    }
    fs::path root_;
};

// Copies a fixture tree, so a test may change it.
inline void copy_tree(const fs::path& from, const fs::path& to) {
    fs::create_directories(to);
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

}  // namespace korvel::test
