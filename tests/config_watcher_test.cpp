#include <nlohmann/json.hpp>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>

#include "settings.hpp"
#include "config_watcher.hpp"
#include "test_support.hpp"

using namespace korvel;
using namespace korvel::test;
using namespace std::chrono_literals;

namespace {

class CountingEmitter final : public EventEmitter {
public:
    Status emit(const std::string& event, const ojson& payload) override {
        std::lock_guard lk(mu_);
        EXPECT_EQ(event, "config-changed");
        EXPECT_TRUE(payload.is_null());
        ++count_;
        return {};
    }
    int count() {
        std::lock_guard lk(mu_);
        return count_;
    }

private:
    std::mutex mu_;
    int count_ = 0;
};

// Lets the debounce window pass so the next relevant change is reported.
void quiet_spell() { std::this_thread::sleep_for(std::chrono::milliseconds(file_watcher::kDebounceMs + 150)); }

}  // namespace

TEST(ConfigWatcherDebounce, ReportsOnlyAfterAQuietSpell) {
    using clock = std::chrono::steady_clock;
    file_watcher::Debouncer d;
    auto t0 = clock::now();
    EXPECT_TRUE(d.accept(t0));
    EXPECT_FALSE(d.accept(t0 + 300ms));
    EXPECT_FALSE(d.accept(t0 + 700ms));  // 400 ms after the dropped one
    EXPECT_TRUE(d.accept(t0 + 1300ms));
    EXPECT_TRUE(d.accept(t0 + 1800ms));  // exactly 500 ms later counts
}

TEST(ConfigWatcher, FollowsTheConfigFileAcrossCreateReplaceAndRemove) {
    TempHome home;
    ASSERT_TRUE(config::ensure_config_dir());
    auto emitter = std::make_shared<CountingEmitter>();
    auto w = file_watcher::start_config_file_watcher(emitter);
    ASSERT_TRUE(w) << w.error();

    // Other files in the directory give nothing; the config file's creation does.
    write_file(home.korvel() / "other.json", "{}");
    fs::create_directories(home.korvel() / "sub");
    write_file(home.korvel() / "config.json", "{}");
    ASSERT_TRUE(wait_until([&] { return emitter->count() >= 1; }));
    EXPECT_EQ(emitter->count(), 1);

    // A save through the store (temporary file renamed over it) is one change.
    quiet_spell();
    ASSERT_TRUE(config::save_config(KorvelConfig{}));
    ASSERT_TRUE(wait_until([&] { return emitter->count() >= 2; }));

    // An editor replacing the file by rename is still followed.
    quiet_spell();
    write_file(home.korvel() / "edit.tmp", "{\"apiKey\":null}");
    fs::rename(home.korvel() / "edit.tmp", home.korvel() / "config.json");
    ASSERT_TRUE(wait_until([&] { return emitter->count() >= 3; }));

    quiet_spell();
    fs::remove(home.korvel() / "config.json");
    ASSERT_TRUE(wait_until([&] { return emitter->count() >= 4; }));

    // The directory's own mode change counts too.
    quiet_spell();
    ::chmod(home.korvel().c_str(), 0750);
    ASSERT_TRUE(wait_until([&] { return emitter->count() >= 5; }));

    // Reading the file gives nothing: a read followed by a change yields exactly one more.
    quiet_spell();
    write_file(home.korvel() / "config.json", "{}");
    ASSERT_TRUE(wait_until([&] { return emitter->count() >= 6; }));
    quiet_spell();
    (void)read_file(home.korvel() / "config.json");
    write_file(home.korvel() / "unrelated", "x");
    ::chmod(home.korvel().c_str(), 0700);
    ASSERT_TRUE(wait_until([&] { return emitter->count() >= 7; }));
    EXPECT_EQ(emitter->count(), 7);
}

TEST(ConfigWatcher, FollowsTheDirectoryAgainWhenItIsMadeAgain) {
    TempHome home;
    ASSERT_TRUE(config::ensure_config_dir());
    auto emitter = std::make_shared<CountingEmitter>();
    auto w = file_watcher::start_config_file_watcher(emitter);
    ASSERT_TRUE(w) << w.error();

    // No config file yet: the removal itself changes nothing to report.
    fs::remove_all(home.korvel());
    fs::create_directories(home.korvel());
    write_file(home.korvel() / "config.json", "{}");
    EXPECT_TRUE(wait_until([&] { return emitter->count() >= 1; }));
}

TEST(ConfigWatcher, BurstOfChangesGivesOneEvent) {
    TempHome home;
    ASSERT_TRUE(config::ensure_config_dir());
    auto emitter = std::make_shared<CountingEmitter>();
    auto w = file_watcher::start_config_file_watcher(emitter);
    ASSERT_TRUE(w) << w.error();
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(config::save_config(KorvelConfig{}));
    ASSERT_TRUE(wait_until([&] { return emitter->count() >= 1; }));
    // A later change after a quiet spell is the second event: the burst gave one.
    quiet_spell();
    ::chmod(home.korvel().c_str(), 0700);
    ASSERT_TRUE(wait_until([&] { return emitter->count() >= 2; }));
    EXPECT_EQ(emitter->count(), 2);
}

TEST(ConfigWatcher, StartFailsWithoutTheDirectory) {
    TempHome home;
    auto w = file_watcher::start_config_file_watcher(nullptr);
    ASSERT_FALSE(w);
    EXPECT_NE(w.error().find("No such file or directory"), std::string::npos) << w.error();
}
