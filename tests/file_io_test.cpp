// Readers take regular files only and never block on what they find;
// replacing a file never leaves a truncated file or a stray temporary.

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "test_support.hpp"
#include "util/file_io.hpp"

namespace korvel {
namespace {

using test::TempHome;
namespace fs = std::filesystem;

TEST(FileIo, ReadersRefuseWhatIsNotARegularFile) {
    TempHome home;
    fs::path fifo = home.path() / "session.jsonl";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::path zero = home.path() / "zero.jsonl";
    // The readers follow links, so this one is judged by the device it leads to, just as link.json
    // is judged by the regular file behind it.
    fs::create_symlink("/dev/zero", zero);
    fs::path dir = home.path() / "dir.json";
    fs::create_directory(dir);
    fs::path link = home.path() / "link.json";
    test::write_file(home.path() / "real.json", "{}");
    fs::create_symlink(home.path() / "real.json", link);

    struct Case {
        fs::path path;
        bool ok;
        // Compared only when the read fails, so the value in the successful row plays no part.
        ErrorCode code;
    } cases[] = {
        {fifo, false, ErrorCode::InvalidInput},  // would block forever if opened blocking
        {zero, false, ErrorCode::InvalidInput},  // would never end
        {dir, false, ErrorCode::InvalidInput},
        {home.path() / "missing.json", false, ErrorCode::NotFound},
        {link, true, ErrorCode::Other},  // links to regular files are fine
    };
    for (const auto& c : cases) {
        auto r = file_io::read_file(c.path);
        EXPECT_EQ(r.ok(), c.ok) << c.path;
        if (!r.ok()) {
            EXPECT_EQ(r.code(), c.code) << c.path << ": " << r.error();
        }
    }
    EXPECT_EQ(file_io::read_file(fifo).error(), "Not a regular file");
    EXPECT_EQ(file_io::read_file(home.path() / "missing.json").error(), "No such file or directory (os error 2)");
}

TEST(FileIo, SizeCapRefusesLargerFiles) {
    TempHome home;
    fs::path p = home.path() / "big";
    test::write_file(p, std::string(1000, 'x'));
    // The limit is inclusive: 1000 bytes pass a cap of 1000 and fail one of 999, with both numbers
    // in the message.
    EXPECT_TRUE(file_io::read_file(p, 1000).ok());
    auto r = file_io::read_file(p, 999);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.code(), ErrorCode::Limit);
    EXPECT_EQ(r.error(), "File too large: 1000 bytes (limit 999)");
}

// Sorted, because directory iteration has no defined order and callers compare against a fixed
// list.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(FileIo, AtomicWriteReplacesWithPrivateModeAndLeavesNothingBehind) {
    TempHome home;
    fs::path p = home.path() / "config.json";
    // Longer than the new content on purpose: overwriting in place without truncating would leave
    // a tail of the old text behind "new".
    test::write_file(p, "old content that is longer");
    ::chmod(p.c_str(), 0644);
    ASSERT_TRUE(file_io::write_file_atomic(p, "new"));
    EXPECT_EQ(test::read_file(p), "new");
    struct stat st;
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    // The file was 0644 before the write, so 0600 shows that the old mode is not carried over to
    // the replacement.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The file must be alone in the folder, which proves that the temporary is gone after a
    // successful write.
    EXPECT_EQ(names_in(home.path()), std::vector<std::string>{"config.json"});

    // A missing directory is an error, not a crash or a file elsewhere.
    auto r = file_io::write_file_atomic(home.path() / "nope" / "x.json", "x");
    EXPECT_FALSE(r.ok());
}

TEST(FileIo, StaleTemporaryFilesOfOtherRunsAreRemoved) {
    TempHome home;
    const fs::path& d = home.path();
    // The number after the `tmp-` marker is compared with this process's id: a temporary that
    // carries our own may belong to a save still in progress and has to survive.
    std::string own = std::to_string(::getpid());
    test::write_file(d / ".config.json.korvel-tmp-999999-0-12", "half");
    test::write_file(d / ".config.json.tmp-999999-3-44", "half, older naming");
    test::write_file(d / (".codex.json.korvel-tmp-" + own + "-1-2"), "a save of ours under way");
    test::write_file(d / ".hidden", "not ours");
    test::write_file(d / "config.json", "{}");
    fs::create_directory(d / ".dir.korvel-tmp-1-2-3");  // only files are removed

    // Only the two files numbered 999999 go, one for each naming style. The file with our own id,
    // the unrelated hidden file, config.json and the directory with a matching name all stay.
    EXPECT_EQ(file_io::remove_stale_temp_files(d), 2u);
    EXPECT_EQ(names_in(d), (std::vector<std::string>{".codex.json.korvel-tmp-" + own + "-1-2", ".dir.korvel-tmp-1-2-3",
                                                     ".hidden", "config.json"}));
}

}  // namespace
}  // namespace korvel
