// What a home folder can hold in place of a session file: a FIFO (opening it
// blocks), a link to /dev/zero (it never ends). None of it may hang a
// watcher, spin a core or stop later sessions from being seen.

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "project_metadata.hpp"
#include "providers/codex/watcher.hpp"
#include "providers/github_copilot/watcher.hpp"
#include "test_support.hpp"
#include "watcher_test_util.hpp"

using namespace korvel;
using namespace korvel::test;
namespace fs = std::filesystem;

namespace {

// Each kind of hostile entry a tree can hold under `name`.
void plant_hostile(const fs::path& dir, const std::string& stem, const std::string& ext) {
    fs::create_directories(dir);
    ASSERT_EQ(::mkfifo((dir / (stem + "-fifo" + ext)).c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", dir / (stem + "-zero" + ext));
}

}  // namespace

TEST(HostileFiles, CodexPollerAndReadersGoOnPastFifosAndDevices) {
    TempHome home;
    fs::path day = home.path() / ".codex" / "sessions" / "2025" / "03" / "09";
    plant_hostile(day, "rollout-2025-03-09T10-00-00-0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5", ".jsonl");
    enable_provider("codex", "~/.codex");
    events::EventBus bus(1000);
    BusProbe probe(bus);
    auto w = providers::codex::CodexWatcher::create({}, std::make_shared<upload_queue::UploadQueue>(), bus, nullptr,
                                                    {std::chrono::milliseconds(40), true});
    ASSERT_TRUE(w) << w.error();
    // The heads of hostile entries read as nothing, at once.
    EXPECT_FALSE(providers::codex::read_head(day / "x-fifo.jsonl").session_id);

    const std::string id = "11111111-2222-3333-4444-555555555555";
    write_file(day / ("rollout-2025-03-09T11-00-00-" + id + ".jsonl"),
               R"({"type":"session_meta","payload":{"id":")" + id + R"(","cwd":"/w/app"}})" "\n");
    ASSERT_TRUE(probe.wait_for_session(id)) << "a real session next to them is still published";
}

// A rollout of 64 GiB with nothing but a first line: the poller and
// the resolver step over it; whoever read it whole would hold every later
// session of the tree up for a minute or more.
TEST(HostileFiles, CodexPollerGoesOnPastAHugeSparseRollout) {
    TempHome home;
    fs::path day = home.path() / ".codex" / "sessions" / "2025" / "03" / "09";
    fs::create_directories(day);
    enable_provider("codex", "~/.codex");
    events::EventBus bus(1000);
    BusProbe probe(bus);
    auto w = providers::codex::CodexWatcher::create({}, std::make_shared<upload_queue::UploadQueue>(), bus, nullptr,
                                                    {std::chrono::milliseconds(40), true});
    ASSERT_TRUE(w) << w.error();
    auto meta = [](const std::string& id) {
        return R"({"timestamp":"2025-03-09T10:00:00Z","type":"session_meta","payload":{"id":")" + id +
               R"(","cwd":"/w/app"}})" "\n";
    };
    const std::string big = "0199b16f-11e5-7000-8000-000000000001", small = "11111111-2222-3333-4444-555555555555";
    const fs::path big_file = day / ("rollout-2025-03-09T10-00-00-" + big + ".jsonl");
    write_sparse(big_file, std::uint64_t{1} << 36, {{0, meta(big)}});
    ASSERT_TRUE(probe.wait_for_session(big));
    // Grown by a line, and beside it a new session in the same pass.
    write_sparse(big_file, (std::uint64_t{1} << 36) + 4096, {{0, meta(big)}, {std::uint64_t{1} << 36, meta(big)}});
    write_file(day / ("rollout-2025-03-09T11-00-00-" + small + ".jsonl"), meta(small));
    EXPECT_TRUE(probe.wait_for_session(small));
    EXPECT_TRUE(probe.wait_for([&](const auto& v) { return BusProbe::count(big, v) >= 2; }, std::chrono::seconds(20)));
}

TEST(HostileFiles, CopilotSessionThatIsNotAFileIsLoggedAndTheNextOneRecorded) {
    TempHome home;
    fs::path dir = home.path() / ".copilot" / "history-session-state";
    fs::create_directories(dir);
    enable_provider("github-copilot", "~/.copilot");
    events::EventBus bus(1000);
    BusProbe probe(bus);
    auto w = providers::github_copilot::CopilotWatcher::create({}, std::make_shared<upload_queue::UploadQueue>(), bus);
    ASSERT_TRUE(w) << w.error();
    plant_hostile(dir, "session_bad", ".json");
    // A regular file with a real timeline right after.
    write_file(dir / "session_good.json",
               R"({"sessionId":"s","startTime":"2026-12-01T09:15:00Z","chatMessages":[],"timeline":[{"type":"copilot","timestamp":"2026-12-01T09:15:00Z"}]})");
    ASSERT_TRUE(probe.wait_for([](const auto& seen) { return !seen.empty(); }));
    auto lines = log_lines("github-copilot");
    EXPECT_TRUE(has_line_starting(lines, "ERROR Failed to process copilot file " + (dir / "session_bad-fifo.json").string() +
                                             ": Not a regular file"));
}

TEST(HostileFiles, PackageManifestThatIsNotAFileDoesNotHangMetadata) {
    TempHome home;
    fs::path project = home.path() / "proj";
    fs::create_directories(project);
    ASSERT_EQ(::mkfifo((project / "package.json").c_str(), 0600), 0);
    auto m = project_metadata::extract_project_metadata(project.string());
    ASSERT_TRUE(m) << m.error();
    fs::remove(project / "package.json");
    fs::create_symlink("/dev/zero", project / "package.json");
    EXPECT_TRUE(project_metadata::extract_project_metadata(project.string()));
}

#include "providers/session_file_facts.hpp"

TEST(HostileFiles, TheRecordingReaderRefusesWhatIsNotAFileAtOnce) {
    TempHome home;
    fs::path dir = home.path() / "p";
    plant_hostile(dir, "s", ".jsonl");
    for (const char* name : {"s-fifo.jsonl", "s-zero.jsonl"}) {
        auto facts = providers::db_helpers::read_session_file_facts("claude-code", dir / name);
        EXPECT_EQ(facts.read_error, "Not a regular file") << name;
    }
}
