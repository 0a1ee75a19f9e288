#pragma once
// Helpers for the store's tests: a fresh store under a private HOME and an
// emitter that keeps what it was sent.

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "database/sql_bridge.hpp"
#include "database/sqlite_util.hpp"
#include "database/store.hpp"
#include "emitter.hpp"
#include "logging.hpp"
#include "test_support.hpp"
#include "log_entry.hpp"

namespace korvel::test {

class RecordingEmitter final : public EventEmitter {
public:
    Status emit(const std::string& event, const ojson& payload) override {
        std::lock_guard lk(mu_);
        events_.emplace_back(event, payload);
        return {};
    }
    std::vector<std::pair<std::string, ojson>> events() {
        std::lock_guard lk(mu_);
        return events_;
    }
    // Payloads of the events with this name, in order.
    std::vector<std::string> ids(const std::string& name) {
        std::vector<std::string> out;
        for (auto& [e, p] : events())
            if (e == name) out.push_back(p.get<std::string>());
        return out;
    }
    void clear() {
        std::lock_guard lk(mu_);
        events_.clear();
    }

private:
    std::mutex mu_;
    std::vector<std::pair<std::string, ojson>> events_;
};

class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(database::init_database(store).ok());
        store.set_app_handle(emitter);
    }

    // Runs one statement through the bridge; the test fails when it does.
    ojson sql(const std::string& text, std::vector<ojson> params = {}) {
        auto rows = database::execute_sql_query(store, text, std::move(params));
        EXPECT_TRUE(rows.ok()) << text << ": " << (rows ? "" : rows.error());
        ojson out = ojson::array();
        if (rows)
            for (auto& r : *rows) out.push_back(r);
        return out;
    }
    // Runs statements on the store's connection as the native side does,
    // outside the bridge's policy; the test fails when they do.
    void native(const char* text) {
        auto lk = store.lock_open_connection();
        ASSERT_TRUE(lk.ok());
        auto s = database::exec_sql(lk->db(), text);
        EXPECT_TRUE(s.ok()) << text << ": " << (s ? "" : s.error());
    }
    // One statement with parameters on the store's connection, as the
    // recorder writes: for rows the bridge may not make (sessions, their
    // files). The test fails when it does.
    void seed(const std::string& text, const std::vector<ojson>& params = {}) {
        auto lk = store.lock_open_connection();
        ASSERT_TRUE(lk.ok());
        auto st = database::Stmt::prepare(lk->db(), text);
        ASSERT_TRUE(st.ok()) << text << ": " << st.error();
        for (std::size_t i = 0; i < params.size(); ++i) {
            const int at = static_cast<int>(i) + 1;
            if (params[i].is_string())
                st->bind(at, std::string_view(params[i].get_ref<const std::string&>()));
            else if (params[i].is_number_integer())
                st->bind(at, params[i].get<std::int64_t>());
            else
                st->bind_null(at);
        }
        auto done = st->step();
        EXPECT_TRUE(done.ok()) << text << ": " << (done ? "" : done.error());
    }
    ojson one(const std::string& text, std::vector<ojson> params = {}) {
        ojson rows = sql(text, std::move(params));
        EXPECT_EQ(rows.size(), 1u) << text;
        return rows.empty() ? ojson() : rows[0];
    }

    std::vector<std::string> log_messages(const std::string& name) {
        std::vector<std::string> out;
        auto entries = logging::read_provider_logs(name, std::nullopt);
        if (entries)
            for (auto& e : *entries) out.push_back(e.level + " " + e.message);
        return out;
    }
    bool logged(const std::string& name, const std::string& level_and_message) {
        for (auto& m : log_messages(name))
            if (m == level_and_message) return true;
        return false;
    }

    TempHome home;
    std::shared_ptr<RecordingEmitter> emitter = std::make_shared<RecordingEmitter>();
    // Closed before home goes.
    std::shared_ptr<database::Store> shared_store = std::make_shared<database::Store>();
    database::Store& store = *shared_store;
};

}  // namespace korvel::test
