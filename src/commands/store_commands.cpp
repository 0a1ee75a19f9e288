/*
 * Answers store requests from the interface: a command passes its named arguments to a database
 * function on the shared store and turns the result into JSON. Lookups have three outcomes: a
 * failed query is an error, a record that is not there is null, and a found one is its value.
 */
#include "commands/store_commands.hpp"

#include <nlohmann/json.hpp>

#include "database/sql_bridge.hpp"

namespace korvel::commands {

// Shared by the list and the single lookup, so both give a project the same shape. "githubRepo" is
// set even when there is no repository.
ojson project_record(const database::ProjectWithCount& p) {
    ojson o = ojson::object();
    o["createdAt"] = p.created_at;
    o["cwd"] = p.cwd;
    o["githubRepo"] = or_null(p.github_repo);
    o["id"] = p.id;
    o["name"] = p.name;
    o["sessionCount"] = p.session_count;
    o["type"] = p.project_type;
    o["updatedAt"] = p.updated_at;
    return o;
}

Result<ojson> get_store_notice(const Args&, CommandContext& ctx) { return ctx.state->store->notice(); }

Result<ojson> execute_sql(const Args& a, CommandContext& ctx) {
    const ojson& params = a.any("params");
    // Iterating copies the values in order, so [1, "a"] binds as two parameters; a JSON null gives
    // none.
    auto rows = database::execute_sql_query(*ctx.state->store, a.string("sql"), std::vector<ojson>(params.begin(), params.end()));
    if (!rows) return std::move(rows).take_error();
    ojson out = ojson::array();
    for (auto& r : *rows) out.push_back(std::move(r));
    return out;
}

Result<ojson> get_all_projects(const Args&, CommandContext& ctx) {
    auto projects = database::get_all_projects(*ctx.state->store);
    if (!projects) return err("Failed to get projects: " + projects.error());
    ojson out = ojson::array();
    for (const auto& p : *projects) out.push_back(project_record(p));
    return out;
}

Result<ojson> get_project_by_id(const Args& a, CommandContext& ctx) {
    auto p = database::get_project_by_id(*ctx.state->store, a.string("projectId"));
    // Two layers: p itself tells whether the query worked, *p whether a project has that id.
    if (!p) return err("Failed to get project: " + p.error());
    return *p ? project_record(**p) : ojson(nullptr);
}

Result<ojson> quick_rate_session(const Args& a, CommandContext& ctx) {
    if (auto s = database::quick_rate_session(*ctx.state->store, a.string("sessionId"), a.string("rating")); !s)
        return err("Failed to save rating: " + s.error());
    return ojson(nullptr);
}

Result<ojson> get_session_rating(const Args& a, CommandContext& ctx) {
    auto r = database::get_session_rating(*ctx.state->store, a.string("sessionId"));
    if (!r) return err("Failed to get rating: " + r.error());
    return *r ? ojson(**r) : ojson(nullptr);
}

}  // namespace korvel::commands
