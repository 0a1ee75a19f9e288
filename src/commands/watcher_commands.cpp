/*
 * Starts, stops and reports on the providers' watchers, and builds the commands for this from the
 * provider registry, three for each entry. A start command goes through start_watcher, which
 * checks the settings and the home directory, and then run_watcher, which makes the watcher and
 * puts it in the state's map under the provider's id. Stop and status find it there by the same
 * id. The scan, path and setup text commands stand apart and use none of this state.
 */
#include "commands/watcher_commands.hpp"

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include "logging.hpp"
#include "providers/common.hpp"
#include "providers/missed_changes.hpp"
#include "settings.hpp"
#include "upload_queue/queue.hpp"

namespace korvel::commands {

Result<ojson> start_watcher(const providers::ProviderEntry& provider, const std::vector<std::string>& projects,
                            AppState& state) {
    auto cfg = config::load_provider_config(provider.facts->id_text);
    if (!cfg) return err("Failed to load provider config: " + cfg.error());
    // A home that names a place is waited for by the watcher (the tool
    // installed after us); one that names none cannot be.
    const std::filesystem::path home = config::expand_tilde(cfg->homeDirectory);
    // Refused only when both tests fail: a missing home that awaitable_home accepts still gets a
    // watcher, which then waits for it.
    if (!path_exists(home) && !providers::awaitable_home(home))
        return err(ErrorCode::NotFound, "Cannot start watcher: directory '" + cfg->homeDirectory +
                                            "' does not exist. Please install " + provider.facts->display_name +
                                            " or configure a valid directory.");
    // Read afresh at each start, so the queue gets the account as it is now. A failed load does
    // not stop the start; the queue then keeps the settings it had.
    if (auto account = config::load_config()) state.upload_queue->set_config(std::move(account).value());

    // run_watcher calls make_watcher without a test, so a provider that has none must be turned
    // away before it.
    if (!provider.make_watcher)
        return err(ErrorCode::Unavailable, std::string("Command start_") + provider.command_stem +
                                               "_watcher is not available yet");
    if (auto s = run_watcher(provider, projects, state); !s) return err(s.code(), provider.creation_prefix + s.error());
    return ojson(nullptr);
}

Status run_watcher(const providers::ProviderEntry& provider, const std::vector<std::string>& projects,
                   AppState& state) {
    // Made before the map is touched: when this fails, the entry already there, if any, stays.
    auto watcher = provider.make_watcher(projects, state.upload_queue, state.event_bus, state.clock);
    if (!watcher) return std::move(watcher).take_error();
    state.watchers->replace(provider.facts->id_text, std::move(watcher).value());
    // What changed while no watcher ran (stopped, the provider off, before a
    // history import) is looked for now, not at the next restart.
    providers::missed_changes::watcher_started(provider.facts->id_text);
    return {};
}

void stop_watcher(const std::string& provider_id, AppState& state) { state.watchers->remove(provider_id); }

providers::WatcherStatus watcher_status(const std::string& provider_id, AppState& state) {
    // The status reads the store; the map is not held meanwhile.
    auto w = state.watchers->get(provider_id);
    // Without a watcher the status keeps its default values, yet the note on settings set aside is
    // filled in either way, as it does not depend on a running watcher.
    providers::WatcherStatus s;
    if (w && w->provider_id() == provider_id) s = w->get_status();
    s.settings_set_aside = state.settings_notes->get(provider_id);
    return s;
}

std::vector<CommandEntry> watcher_command_entries() {
    using enum ArgType;
    std::vector<CommandEntry> out;
    const auto& all = providers::provider_registry();
    // A provider without a watcher still gets its three entries, but with an empty body, so the
    // command names exist for the whole registry.
    auto body_or_none = [](const providers::ProviderEntry& p, CommandBody body) {
        return p.make_watcher ? std::move(body) : CommandBody{};
    };
    // The bodies capture the registry's entry by reference and run long after this function
    // returned, so the registry must outlive the table and its entries must not move.
    for (const auto& p : all)
        out.push_back({std::string("start_") + p.command_stem + "_watcher", {{"projects", StringList}},
                       body_or_none(p, [&p](const Args& a, CommandContext& ctx) {
                           return start_watcher(p, a.string_list("projects"), *ctx.state);
                       })});
    for (const auto& p : all)
        out.push_back({std::string("stop_") + p.command_stem + "_watcher", {},
                       body_or_none(p, [&p](const Args&, CommandContext& ctx) -> Result<ojson> {
                           stop_watcher(p.facts->id_text, *ctx.state);
                           return ojson(nullptr);
                       })});
    for (const auto& p : all)
        out.push_back({std::string("get_") + p.command_stem + "_watcher_status", {},
                       body_or_none(p, [&p](const Args&, CommandContext& ctx) -> Result<ojson> {
                           return providers::to_json(watcher_status(p.facts->id_text, *ctx.state));
                       })});
    return out;
}

Result<ojson> scan_projects_command(const Args& a, CommandContext&) {
    auto r = providers::scan_projects(a.string("providerId"), a.string("directory"));
    if (!r) return std::move(r).take_error();
    // Begun as an array so that a scan without projects answers [] and not null.
    ojson out = ojson::array();
    for (const auto& p : *r) out.push_back(to_json(p));
    return out;
}

Result<ojson> check_directory_exists(const Args& a, CommandContext&) {
    struct stat st;
    return ojson(::stat(config::expand_tilde(a.string("path")).c_str(), &st) == 0);
}

Result<ojson> load_setup_instructions_command(const Args& a, CommandContext&) {
    std::string name = a.string("fileName");
    auto text = providers::setup_instructions(name);
    if (!text) return err("Unknown setup instructions file: " + name);
    return ojson(*text);
}

}  // namespace korvel::commands
