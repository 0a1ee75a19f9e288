/*
 * Loads and saves the account, provider and AI key settings for the interface. Each body takes its
 * typed arguments, calls the config functions and answers with the loaded record as JSON, or with
 * null after a successful write. Saving provider settings can also start that provider's watcher.
 */
#include "commands/config_commands.hpp"

#include <nlohmann/json.hpp>

#include "commands/watcher_commands.hpp"

namespace korvel::commands {

// Turns a Status into a command's answer: the error as it is, or JSON null on success.
static Result<ojson> unit(Status s) {
    if (!s) return std::move(s).take_error();
    return ojson(nullptr);
}

Result<ojson> load_config_command(const Args&, CommandContext&) {
    auto c = config::load_config();
    if (!c) return std::move(c).take_error();
    return to_json(*c);
}

Result<ojson> save_config_command(const Args& a, CommandContext&) {
    return unit(config::save_config(a.korvel_config("config")));
}

Status clear_config_command() { return config::save_config(KorvelConfig{}); }

Result<ojson> clear_config_command_body(const Args&, CommandContext&) { return unit(clear_config_command()); }

Result<ojson> load_provider_config_command(const Args& a, CommandContext&) {
    auto c = config::load_provider_config(a.string("providerId"));
    if (!c) return std::move(c).take_error();
    return to_json(*c);
}

Result<ojson> save_provider_config_command(const Args& a, CommandContext& ctx) {
    const std::string id = a.string("providerId");
    ProviderConfig cfg = a.provider_config("config");
    // Settings that could not be read kept the watcher from starting: once
    // good ones are saved it starts, as it would have at start-up.
    const bool was_unreadable = !config::load_provider_config(id);
    KORVEL_TRY(config::save_provider_config(id, cfg));
    // The user's own settings now: no longer the defaults of a file set aside.
    if (ctx.state) ctx.state->settings_notes->clear(id);
    // Starts a watcher only when the old settings could not be read, the new ones are enabled and
    // none is registered for the id. Enabling a provider whose settings were readable starts
    // nothing here. The old settings have to be tried before the save, which replaces them.
    if (was_unreadable && cfg.enabled && ctx.state && !ctx.state->watchers->get(id)) start_enabled_watchers(*ctx.state, id);
    return ojson(nullptr);
}

Result<ojson> delete_provider_config_command(const Args& a, CommandContext&) {
    return unit(config::delete_provider_config(a.string("providerId")));
}

Result<ojson> load_ai_keys_command(const Args&, CommandContext&) {
    auto k = config::load_ai_keys();
    if (!k) return std::move(k).take_error();
    return to_json(*k);
}

Result<ojson> save_ai_keys_command(const Args& a, CommandContext&) {
    auto raw = a.opt_any("keys");
    // The argument kind lets null or a missing value through check_arg, so it is refused here.
    if (!raw) return err("Invalid AI keys: expected an object");
    auto k = ai_keys_from_json(ojson(*raw));
    if (!k) return err("Invalid AI keys: " + k.error());
    return unit(config::save_ai_keys(*k));
}

}  // namespace korvel::commands
