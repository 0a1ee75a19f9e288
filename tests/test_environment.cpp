// The suite runs as one program too (its CI step does): each test starts
// with the environment the first one found, whatever the one before it set
// or unset (HOME, KORVEL_LOG, PATH, XDG_*). ctest's one process per test
// hides a leak; this makes it harmless.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

extern char** environ;

namespace {

std::map<std::string, std::string> environment() {
    std::map<std::string, std::string> out;
    for (char** e = environ; e && *e; ++e) {
        std::string kv = *e;
        const auto eq = kv.find('=');
        if (eq != std::string::npos) out.emplace(kv.substr(0, eq), kv.substr(eq + 1));
    }
    return out;
}

class EnvironmentRestorer final : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override { before_ = environment(); }
    void OnTestEnd(const ::testing::TestInfo&) override {
        const auto now = environment();
        for (const auto& [name, value] : now)
            if (!before_.count(name)) ::unsetenv(name.c_str());
        for (const auto& [name, value] : before_)
            if (auto it = now.find(name); it == now.end() || it->second != value)
                ::setenv(name.c_str(), value.c_str(), 1);
    }
    std::map<std::string, std::string> before_;
};

// Before main: the listener list is ready before InitGoogleTest, which keeps it.
[[maybe_unused]] const bool kRegistered = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new EnvironmentRestorer);
    return true;
}();

}  // namespace
