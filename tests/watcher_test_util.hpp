/*
 * Gives tests a way to set up a provider, feed it session files and observe the outcome through
 * bus events or log lines. BusProbe gathers events without blocking and judges its predicates on
 * everything gathered so far. log_lines returns plain strings, which count_lines and
 * has_line_starting then search.
 */
#pragma once
// Helpers for the watcher tests: a bus probe, provider settings and the
// lines of a provider log in writing order.

#include <algorithm>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "settings.hpp"
#include "events/bus.hpp"
#include "logging.hpp"
#include "test_support.hpp"
#include "log_entry.hpp"
#include "upload_queue/queue.hpp"

namespace korvel::test {

// Collects the SessionUpdated events of one bus.
class BusProbe {
public:
    // The subscription begins here, so build the probe before the action whose events matter.
    explicit BusProbe(const events::EventBus& bus) : rx_(bus.subscribe()) {}

    // Drains what has arrived; true once pred holds on all events seen.
    bool wait_for(const std::function<bool(const std::vector<events::SessionUpdated>&)>& pred,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        return wait_until(
            [&] {
                // Each poll drains first, then tests the whole history, so an event that arrived
                // during an earlier wait still counts.
                drain();
                return pred(seen);
            },
            timeout);
    }
    bool wait_for_session(const std::string& id, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        return wait_for([&](const auto& v) { return count(id, v) > 0; }, timeout);
    }
    static std::size_t count(const std::string& id, const std::vector<events::SessionUpdated>& v) {
        return static_cast<std::size_t>(
            std::count_if(v.begin(), v.end(), [&](const auto& e) { return e.session_id == id; }));
    }
    std::size_t count(const std::string& id) {
        drain();
        return count(id, seen);
    }
    void drain() {
        for (;;) {
            auto r = rx_.try_recv();
            if (auto* ev = std::get_if<events::SessionEvent>(&r)) {
                providers.push_back(ev->provider);
                // std::get throws if the payload holds any other alternative, so the probe suits
                // only buses that carry SessionUpdated.
                seen.push_back(std::get<events::SessionUpdated>(ev->payload));
                continue;
            }
            // Lagged reports missed events, not an empty queue, so reading goes on; any other
            // result ends the loop.
            if (std::holds_alternative<Lagged>(r)) continue;
            break;
        }
    }

    // Filled in step with `providers`: the same index in both describes one event.
    std::vector<events::SessionUpdated> seen;
    std::vector<std::string> providers;

private:
    Receiver<events::SessionEvent> rx_;
};

inline void enable_provider(const std::string& id, const std::string& home, const std::string& selection = "ALL",
                            std::vector<std::string> selected = {}) {
    ProviderConfig c;
    c.enabled = true;
    c.homeDirectory = home;
    c.projectSelection = selection;
    c.selectedProjects = std::move(selected);
    // Throwing stops a test at its setup instead of letting it wait on a provider that was never
    // enabled.
    if (auto s = config::save_provider_config(id, c); !s) throw std::runtime_error(s.error());
}

// "LEVEL message" lines of a provider log, oldest first.
inline std::vector<std::string> log_lines(const std::string& name) {
    std::vector<std::string> out;
    auto entries = logging::read_provider_logs(name, std::nullopt);
    // A log that cannot be read looks the same as an empty one.
    if (!entries) return out;
    for (auto it = entries->rbegin(); it != entries->rend(); ++it) out.push_back(it->level + " " + it->message);
    return out;
}

// Compares whole lines, level included, whereas has_line_starting needs only the beginning to
// match.
inline std::size_t count_lines(const std::vector<std::string>& lines, const std::string& text) {
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), text));
}

inline bool has_line_starting(const std::vector<std::string>& lines, const std::string& prefix) {
    return std::any_of(lines.begin(), lines.end(), [&](const auto& l) { return l.rfind(prefix, 0) == 0; });
}

// A session file of tests/fixtures/watchers, its "@CWD@" standing for `cwd`.
inline std::string fixture(const std::string& name, const fs::path& cwd) {
    std::string text = read_file(fs::path(KORVEL_SOURCE_DIR) / "tests" / "fixtures" / "watchers" / name);
    // Each search restarts at the beginning, so `cwd` must not contain the marker itself or the
    // loop would never end. The 5 is the marker's length.
    for (std::size_t at; (at = text.find("@CWD@")) != std::string::npos;) text.replace(at, 5, cwd.string());
    return text;
}

inline void append_file(const fs::path& p, const std::string& text) {
    // Binary mode keeps "\n" as one byte on every platform, and the stream closes on return, so
    // the text is flushed by then.
    std::ofstream f(p, std::ios::binary | std::ios::app);
    f << text;
}

}  // namespace korvel::test
