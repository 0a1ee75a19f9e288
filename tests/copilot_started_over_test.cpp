// A Copilot session document cut short and begun again in its file (a new
// start under the same session id, as few entries as before or fewer): its
// one row follows the document as it is now, under the id it had, whether
// this happened while the provider was on, while it was switched off, or
// while the program was not running. The other sessions are left as they
// were.

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "test_support.hpp"
#include "watcher_test_util.hpp"

using namespace korvel;
using namespace korvel::test;
namespace fs = std::filesystem;

namespace {

using Texts = std::vector<std::string>;

// Entry i of a session that started at `hour` (10:00 or 11:00 of one day).
std::string stamp(int hour, std::size_t i) {
    return "2025-03-09T" + std::to_string(hour) + ":00:0" + std::to_string(i) + ".000Z";
}
std::int64_t millis(int hour, std::size_t i) {
    return (1741514400LL + (hour - 10) * 3600LL + static_cast<std::int64_t>(i)) * 1000;  // 2025-03-09T10:00:00Z
}

std::string document(const std::string& session_id, int hour, const Texts& texts) {
    ojson tl = ojson::array();
    for (std::size_t i = 0; i < texts.size(); ++i)
        tl.push_back({{"type", i % 2 ? "copilot" : "user"}, {"timestamp", stamp(hour, i)}, {"id", "t" + std::to_string(i)},
                      {"text", texts[i]}});
    return ojson{{"sessionId", session_id}, {"startTime", stamp(hour, 0)}, {"chatMessages", ojson::array()},
                 {"timeline", tl}}
        .dump();
}

Texts texts(const std::string& word, std::size_t n) {
    Texts out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(word + " " + std::to_string(i));
    return out;
}

struct Row {
    std::string path;
    std::int64_t size = -1, start = -1, end = -1;
};

// The Copilot rows by id.
std::map<std::string, Row> rows(Headless& h) {
    auto a = h.request("execute_sql",
                       {{"sql", "SELECT session_id, file_path, file_size, session_start_time, session_end_time "
                                "FROM agent_sessions WHERE provider = 'github-copilot'"},
                        {"params", ojson::array()}});
    std::map<std::string, Row> out;
    if (!a.value("ok", false)) return out;
    for (const auto& r : a["value"]) {
        Row row;
        row.path = r["file_path"].get<std::string>();
        row.size = r["file_size"].get<std::int64_t>();
        if (r["session_start_time"].is_number()) row.start = r["session_start_time"].get<std::int64_t>();
        if (r["session_end_time"].is_number()) row.end = r["session_end_time"].get<std::int64_t>();
        out[r["session_id"].get<std::string>()] = row;
    }
    return out;
}

// The row of id is that of a session started at `hour` holding exactly
// `want` of the texts in `all`, in a snapshot of the row's size.
bool row_holds(const std::map<std::string, Row>& now, const std::string& id, int hour, const Texts& want,
               const Texts& all, std::string& why) {
    auto it = now.find(id);
    if (it == now.end()) return why = "no row " + id, false;
    const Row& r = it->second;
    why = id + " " + r.path + " size " + std::to_string(r.size) + " start " + std::to_string(r.start) + " end " +
          std::to_string(r.end);
    std::error_code ec;
    const auto size = fs::file_size(r.path, ec);
    if (ec || static_cast<std::int64_t>(size) != r.size) return false;
    if (r.start != millis(hour, 0) || r.end != millis(hour, want.size() - 1)) return false;
    const std::string content = read_file(r.path);
    for (const auto& t : all) {
        const bool wanted = std::find(want.begin(), want.end(), t) != want.end();
        if ((content.find("\"" + t + "\"") != std::string::npos) != wanted) return why += ": " + content, false;
    }
    return true;
}

void set_enabled(Headless& h, bool enabled) {
    auto cfg = h.request("load_provider_config_command", {{"providerId", "github-copilot"}});
    ASSERT_EQ(cfg["ok"], true) << cfg.dump();
    cfg["value"]["enabled"] = enabled;
    auto saved = h.request("save_provider_config_command", {{"providerId", "github-copilot"}, {"config", cfg["value"]}});
    ASSERT_EQ(saved["ok"], true) << saved.dump();
}

enum class While { On, SwitchedOff, NotRunning };

}  // namespace

TEST(CopilotStartedOver, TheRowFollowsTheDocumentBegunAgainUnderItsOwnId) {
    struct Way {
        const char* name;
        While when;
    };
    // Entries before and after: fewer, or as many (the document keeps its size).
    struct Shape {
        const char* name;
        std::size_t before, after;
    };
    for (const Way way : {Way{"while on", While::On}, Way{"switched off and on", While::SwitchedOff},
                          Way{"across a restart", While::NotRunning}})
        for (const Shape shape : {Shape{"fewer entries", 4, 2}, Shape{"as many entries", 3, 3}}) {
            SCOPED_TRACE(std::string(way.name) + ", " + shape.name);
            TempHome home;
            const fs::path dir = home.path() / ".copilot" / "history-session-state";
            fs::create_directories(dir);
            enable_provider("github-copilot", "~/.copilot");
            const fs::path doc = dir / "session_1.json", other = dir / "session_2.json";
            const Texts first = texts("first", shape.before), again = texts("again", shape.after),
                        kept = texts("other", 2);
            Texts all = first;
            all.insert(all.end(), again.begin(), again.end());
            write_file(doc, document("sess-1", 10, first));
            write_file(other, document("sess-2", 10, kept));

            auto h = std::make_unique<Headless>(home.path());
            std::string id, other_id, why;
            ASSERT_TRUE(wait_until([&] {
                auto now = rows(*h);
                id.clear();
                other_id.clear();
                for (const auto& [k, r] : now)
                    (read_file(r.path).find("\"first 0\"") != std::string::npos ? id : other_id) = k;
                return now.size() == 2 && !id.empty() && !other_id.empty() &&
                       row_holds(now, id, 10, first, all, why) && row_holds(now, other_id, 10, kept, kept, why);
            })) << why << h->stderr_text();
            const Row other_row = rows(*h).at(other_id);

            if (way.when == While::SwitchedOff) {
                set_enabled(*h, false);
                auto stopped = h->request("stop_copilot_watcher");
                ASSERT_EQ(stopped["ok"], true) << stopped.dump();
            } else if (way.when == While::NotRunning) {
                h.reset();
            }
            // Cut short, then written again with a new start.
            write_file(doc, "");
            write_file(doc, document("sess-1", 11, again));
            if (way.when == While::SwitchedOff) {
                set_enabled(*h, true);
                auto started = h->request("start_copilot_watcher", {{"projects", ojson::array()}});
                ASSERT_EQ(started["ok"], true) << started.dump();
            } else if (way.when == While::NotRunning) {
                h = std::make_unique<Headless>(home.path());
            }

            EXPECT_TRUE(wait_until([&] {
                auto now = rows(*h);
                return now.size() == 2 && row_holds(now, id, 11, again, all, why);
            })) << why << h->stderr_text();
            auto now = rows(*h);
            ASSERT_EQ(now.count(other_id), 1u);
            EXPECT_EQ(now[other_id].path, other_row.path);
            EXPECT_EQ(now[other_id].size, other_row.size);
            EXPECT_TRUE(row_holds(now, other_id, 10, kept, kept, why)) << why;
        }
}
