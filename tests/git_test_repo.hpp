#pragma once
// A scratch repository driven by the git program, whose commits and reflog
// entries carry the times a test gives them.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "test_support.hpp"

namespace korvel::test {

struct TimedRepo {
    fs::path dir;

    explicit TimedRepo(fs::path at) : dir(std::move(at)) {
        fs::create_directories(dir);
        git(0, "init -q -b main");
    }
    // Runs git with both dates (and so the reflog entry) at `secs`.
    void git(std::int64_t secs, const std::string& args) const {
        std::string date = "@" + std::to_string(secs) + " +0000";
        std::string cmd = "cd '" + dir.string() + "' && GIT_AUTHOR_DATE='" + date + "' GIT_COMMITTER_DATE='" + date +
                          "' git -c user.name=t -c user.email=t@e -c core.autocrlf=false " + args + " >/dev/null 2>&1";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << args;
    }
    std::string commit(std::int64_t secs, const std::string& file, const std::string& content) const {
        write_file(dir / file, content);
        git(secs, "add -A");
        git(secs, "commit -q -m at" + std::to_string(secs));
        return head();
    }
    std::string head() const {
        fs::path out = dir.parent_path() / (dir.filename().string() + ".head");
        std::string cmd = "cd '" + dir.string() + "' && git rev-parse HEAD > '" + out.string() + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
        return read_file(out).substr(0, 40);
    }
    void drop_reflog() const { fs::remove_all(dir / ".git" / "logs"); }
};

}  // namespace korvel::test
