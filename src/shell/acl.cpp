/*
 * Decides which commands a caller may invoke, refusing whatever was not granted. The manifests
 * name the commands of each plugin and its default set, and a capability picks permissions from
 * them for certain windows. resolve expands those into a table from full command name to grants,
 * with scopes stored apart under a number. For each call, check_invocation keeps the grants that
 * fit the caller and joins their scopes, against which url_in_scope can then test an address. Its
 * result points into the table, so the table must outlive it unchanged.
 */
#include "shell/acl.hpp"

#include <nlohmann/json.hpp>

#include <fnmatch.h>

#include <algorithm>
#include <functional>

namespace korvel::shell {

namespace {

// Permissions are spelled with hyphens and commands with underscores: emit_to is allowed by
// "allow-emit-to". Both the default sets and resolve go through here, so the two spellings cannot
// drift apart.
std::string permission_suffix(const std::string& command) {
    std::string s = command;
    std::replace(s.begin(), s.end(), '_', '-');
    return s;
}

// The names are not compared with the manifest's commands here. A misspelt one shows up only in
// resolve, as an unknown permission, once the default set is expanded.
std::vector<std::string> allows(std::initializer_list<const char*> cmds) {
    std::vector<std::string> out;
    for (const char* c : cmds) out.push_back("allow-" + permission_suffix(c));
    return out;
}

Manifest all_default(std::string key, std::vector<std::string> commands) {
    Manifest m{std::move(key), std::move(commands), {}};
    // Reads m.commands because the parameter was moved from on the line before.
    for (const auto& c : m.commands) m.default_set.push_back("allow-" + permission_suffix(c));
    return m;
}

// Group name as it appears in an invoked command: core groups drop "core:".
std::string group_of(const std::string& key) { return key.rfind("core:", 0) == 0 ? key.substr(5) : key; }

}  // namespace

// Counts grants, not commands: a command that two permission entries allow for the same window
// counts twice.
std::size_t PermissionTable::grant_count() const {
    std::size_t n = 0;
    for (const auto& [_, g] : allowed) n += g.size();
    return n;
}

const std::vector<Manifest>& manifests() {
    // Built once, at the first call, and kept until exit, so references into the list stay good.
    static const std::vector<Manifest> list = [] {
        std::vector<Manifest> v;
        // Has no commands of its own. Its default set names the sets of other manifests by their
        // full identifiers, and each must exist in this list or resolving "core:default" fails.
        v.push_back({"core",
                     {},
                     {"core:path:default", "core:event:default", "core:window:default", "core:webview:default",
                      "core:app:default", "core:image:default", "core:resources:default", "core:menu:default",
                      "core:tray:default"}});
        // Only the commands that ask for something are in the default set. The rest, such as
        // app_hide, are listed so that a capability can grant them by name
        // ("core:app:allow-app-hide").
        v.push_back({"core:app",
                     {"version", "name", "runtime_version", "identifier", "bundle_type", "app_hide", "app_show",
                      "default_window_icon", "fetch_data_store_identifiers", "remove_data_store", "set_app_theme",
                      "set_dock_visibility"},
                     allows({"version", "name", "runtime_version", "identifier", "bundle_type"})});
        v.push_back(all_default("core:event", {"listen", "unlisten", "emit", "emit_to"}));
        v.push_back(all_default("core:image", {"new", "from_bytes", "from_path", "rgba", "size"}));
        v.push_back(all_default(
            "core:menu",
            {"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup", "create_default",
             "set_as_app_menu", "set_as_window_menu", "text", "set_text", "is_enabled", "set_enabled",
             "set_accelerator", "set_as_windows_menu_for_nsapp", "set_as_help_menu_for_nsapp", "is_checked",
             "set_checked", "set_icon"}));
        v.push_back(all_default("core:path", {"resolve_directory", "resolve", "normalize", "join", "dirname",
                                              "extname", "basename", "is_absolute"}));
        v.push_back(all_default("core:resources", {"close"}));
        v.push_back(all_default("core:tray", {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu",
                                              "set_tooltip", "set_title", "set_visible", "set_temp_dir_path",
                                              "set_icon_as_template", "set_show_menu_on_left_click"}));
        // Creating, closing, moving or restyling a webview is outside the default set and needs a
        // permission of its own.
        v.push_back({"core:webview",
                     {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools",
                      "clear_all_browsing_data", "create_webview", "create_webview_window", "print", "reparent",
                      "set_webview_auto_resize", "set_webview_background_color", "set_webview_focus",
                      "set_webview_position", "set_webview_size", "set_webview_zoom", "webview_close", "webview_hide",
                      "webview_show"},
                     allows({"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"})});
        // Serves both as commands and as the default set. A name added here is open to every
        // window holding "core:window:default"; one added to the list below can merely be granted.
        static const std::initializer_list<const char*> window_granted = {
            "get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size", "outer_size",
            "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated", "is_resizable",
            "is_maximizable", "is_minimizable", "is_closable", "is_visible", "is_enabled", "title",
            "current_monitor", "primary_monitor", "monitor_from_point", "available_monitors", "cursor_position",
            "theme", "is_always_on_top", "internal_toggle_maximize"};
        std::vector<std::string> window_cmds;
        for (const char* c : window_granted) window_cmds.emplace_back(c);
        for (const char* c :
             {"center", "close", "create", "destroy", "hide", "maximize", "minimize", "request_user_attention",
              "set_always_on_bottom", "set_always_on_top", "set_background_color", "set_badge_count",
              "set_badge_label", "set_closable", "set_content_protected", "set_cursor_grab", "set_cursor_icon",
              "set_cursor_position", "set_cursor_visible", "set_decorations", "set_effects", "set_enabled",
              "set_focus", "set_focusable", "set_fullscreen", "set_icon", "set_ignore_cursor_events",
              "set_max_size", "set_maximizable", "set_min_size", "set_minimizable", "set_overlay_icon",
              "set_position", "set_progress_bar", "set_resizable", "set_shadow", "set_simple_fullscreen",
              "set_size", "set_size_constraints", "set_skip_taskbar", "set_theme", "set_title",
              "set_title_bar_style", "set_visible_on_all_workspaces", "show", "start_dragging",
              "start_resize_dragging", "toggle_maximize", "unmaximize", "unminimize"})
            window_cmds.emplace_back(c);
        v.push_back({"core:window", window_cmds, allows(window_granted)});
        v.push_back(all_default("dialog", {"ask", "confirm", "message", "save", "open"}));
        v.push_back(all_default("http", {"fetch", "fetch_cancel", "fetch_read_body", "fetch_send"}));
        v.push_back(all_default("process", {"exit", "restart"}));
        // Only open is in the default set. As main_capability adds nothing beyond it, execute,
        // spawn, kill and stdin_write stay refused for the main window.
        v.push_back({"shell", {"open", "execute", "kill", "spawn", "stdin_write"}, allows({"open"})});
        // execute is left out of the default set, so the main window can use it only through its
        // separate "sql:allow-execute" entry.
        v.push_back({"sql", {"close", "execute", "load", "select"}, allows({"close", "load", "select"})});
        v.push_back(all_default("updater", {"check", "download", "install", "download_and_install"}));
        return v;
    }();
    return list;
}

Capability main_capability(const std::string& update_host) {
    Capability c;
    c.identifier = "main-capability";
    c.description = "Main app capabilities";
    c.windows = {"main"};
    // The grants serve the app's own pages only; a remote page is refused even inside the window
    // "main".
    c.local = true;
    ScopeLists http_scope;
    // The star also crosses slashes, so paths of any depth on the host match. The slash before it
    // ends the host name, which keeps a longer name that merely begins with this one from
    // matching.
    http_scope.allow.push_back(json{{"url", "https://" + update_host + "/*"}});
    // Entries may overlap: each adds a further grant and takes nothing away. "http:default" stands
    // here twice, first without a scope and then with one, and check_invocation joins the two, so
    // the update host is the one address in scope.
    c.permissions = {
        {"core:default", {}},
        {"core:event:allow-listen", {}},
        {"core:event:allow-emit", {}},
        {"sql:default", {}},
        {"sql:allow-load", {}},
        {"sql:allow-execute", {}},
        {"sql:allow-select", {}},
        {"sql:allow-close", {}},
        {"shell:default", {}},
        {"shell:allow-open", {}},
        {"http:default", {}},
        {"http:default", http_scope},
        {"updater:default", {}},
        {"updater:allow-check", {}},
        {"updater:allow-download-and-install", {}},
        {"process:allow-restart", {}},
        {"dialog:default", {}},
        {"dialog:allow-open", {}},
    };
    return c;
}

// All or nothing: the first identifier that cannot be expanded fails the whole call, so a misspelt
// permission is reported instead of being dropped.
Result<PermissionTable> resolve(const Capability& cap, const std::vector<Manifest>& mans) {
    auto find_manifest = [&](const std::string& key) -> const Manifest* {
        for (const auto& m : mans)
            if (m.key == key) return &m;
        return nullptr;
    };
    PermissionTable table;
    // Each pair of scoped entry and command takes its own number and its own copy of the scope. In
    // main_capability the one scoped entry covers the four http commands, which get 1 to 4.
    std::uint64_t next_scope = 1;

    // Expands "manifest:permission" to the commands it allows, in set order.
    std::function<Status(const std::string&, std::vector<std::string>&)> expand;
    // Declared before it is assigned because the lambda calls itself through the captured
    // reference. Nothing stops a loop, so default sets must not lead back to themselves.
    expand = [&](const std::string& id, std::vector<std::string>& out) -> Status {
        // Splits at the last colon, as manifest keys can hold one: "core:event:allow-listen" gives
        // "core:event" and "allow-listen".
        auto colon = id.rfind(':');
        if (colon == std::string::npos) return err("Invalid permission identifier: " + id);
        std::string key = id.substr(0, colon);
        std::string perm = id.substr(colon + 1);
        const Manifest* m = find_manifest(key);
        if (!m) return err("Unknown permission manifest: " + key);
        if (perm == "default") {
            for (const auto& p : m->default_set) {
                // A colon marks a full identifier from another manifest, as in the set of "core".
                // A bare name belongs to this one: "allow-close" under "sql" becomes
                // "sql:allow-close".
                if (p.find(':') != std::string::npos) {
                    if (auto s = expand(p, out); !s) return s;
                } else if (auto s = expand(key + ":" + p, out); !s) {
                    return s;
                }
            }
            return {};
        }
        if (perm.rfind("allow-", 0) != 0) return err("Unknown permission: " + id);
        for (const auto& c : m->commands) {
            if ("allow-" + permission_suffix(c) == perm) {
                // The name a caller must use, with the command's own underscores:
                // "core:event:allow-emit-to" gives "plugin:event|emit_to".
                out.push_back("plugin:" + group_of(key) + "|" + c);
                return {};
            }
        }
        return err("Unknown permission: " + id);
    };

    for (const auto& entry : cap.permissions) {
        std::vector<std::string> commands;
        if (auto s = expand(entry.identifier, commands); !s) return err(s.error());
        for (const auto& cmd : commands) {
            Grant g;
            g.windows = cap.windows;
            g.webviews = cap.webviews;
            g.local = cap.local;
            if (entry.scope) {
                g.scope_id = next_scope;
                table.command_scopes[next_scope] = *entry.scope;
                ++next_scope;
            }
            // Appended even when the command is there already. The main window's listen gets one
            // grant through "core:default" and another from "core:event:allow-listen".
            table.allowed[cmd].push_back(std::move(g));
        }
    }
    return table;
}

bool glob_match(const std::string& pattern, const std::string& text) {
    // The pattern must cover the whole text. With no flags set, a star matches slashes and leading
    // dots too. An fnmatch error counts as no match.
    return fnmatch(pattern.c_str(), text.c_str(), 0) == 0;
}

Result<Admitted> check_invocation(const PermissionTable& table, const std::string& name, const Caller& caller) {
    Admitted out;
    auto refuse = [&] { return err("Command " + name + " not allowed by ACL"); };
    auto it = table.allowed.find(name);
    if (it == table.allowed.end()) return refuse();
    for (const Grant& g : it->second) {
        // The two kinds do not mix: a local grant never serves a remote page, and a remote grant
        // never serves a local one, even if its pattern would fit the address.
        bool context_ok = g.local ? caller.local : (!caller.local && glob_match(g.remote_pattern, caller.url));
        if (!context_ok) continue;
        // One fitting label is enough, of the webview or of its window. A grant with both lists
        // empty fits no caller.
        bool label_ok = std::any_of(g.webviews.begin(), g.webviews.end(),
                                    [&](const std::string& p) { return glob_match(p, caller.webview); }) ||
                        std::any_of(g.windows.begin(), g.windows.end(),
                                    [&](const std::string& p) { return glob_match(p, caller.window); });
        if (!label_ok) continue;
        // The search goes on after a fit, because a later grant may carry a scope that belongs in
        // the joined result.
        out.grants.push_back(&g);
        if (g.scope_id) {
            auto s = table.command_scopes.find(*g.scope_id);
            if (s != table.command_scopes.end()) {
                out.command_scope.allow.insert(out.command_scope.allow.end(), s->second.allow.begin(),
                                               s->second.allow.end());
                out.command_scope.deny.insert(out.command_scope.deny.end(), s->second.deny.begin(),
                                              s->second.deny.end());
            }
        }
    }
    // The command exists in the table but no grant fits this caller. The text is the same as for
    // an unknown command.
    if (out.grants.empty()) return refuse();
    return out;
}

bool url_in_scope(const ScopeLists& scope, const std::string& url) {
    auto matches = [&](const json& v) {
        // An entry is either an object with a "url" text or a plain text; one of another shape
        // matches nothing.
        if (v.is_object() && v.contains("url") && v["url"].is_string())
            return glob_match(v["url"].get<std::string>(), url);
        if (v.is_string()) return glob_match(v.get<std::string>(), url);
        return false;
    };
    // Deny is looked at first and wins over any allow entry. With both lists empty the answer is
    // no, so a command granted without a scope has no address in scope.
    if (std::any_of(scope.deny.begin(), scope.deny.end(), matches)) return false;
    return std::any_of(scope.allow.begin(), scope.allow.end(), matches);
}

}  // namespace korvel::shell
