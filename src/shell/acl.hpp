#pragma once
// Which of the shell's built-in service commands the page may invoke.
// The capability is resolved against the permission manifests once, when
// the application context is built; an invocation is then one map lookup.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "error.hpp"
#include "json/json_util.hpp"

namespace korvel::shell {

struct Grant {
    std::vector<std::string> windows;   // shell-style wildcard patterns
    std::vector<std::string> webviews;  // shell-style wildcard patterns
    bool local = true;                  // the app's own embedded pages
    std::string remote_pattern;         // used when !local
    std::optional<std::uint64_t> scope_id;
};

struct ScopeLists {
    std::vector<json> allow;
    std::vector<json> deny;
};

struct PermissionTable {
    std::map<std::string, std::vector<Grant>> allowed;  // "plugin:<group>|<command>"
    std::map<std::string, std::vector<Grant>> denied;
    std::map<std::uint64_t, ScopeLists> command_scopes;
    std::map<std::string, ScopeLists> global_scopes;
    bool app_manifest = false;  // the program's own commands are not tested

    std::size_t grant_count() const;
};

// One capability entry: "manifest:permission", optionally with a scope.
struct PermissionEntry {
    std::string identifier;
    std::optional<ScopeLists> scope;
};

struct Capability {
    std::string identifier;
    std::string description;
    std::vector<std::string> windows;
    std::vector<std::string> webviews;
    bool local = true;
    std::vector<PermissionEntry> permissions;
};

struct Manifest {
    std::string key;                    // "core", "core:window", "sql", ...
    std::vector<std::string> commands;  // command names offered
    std::vector<std::string> default_set;  // permission names, or "x:default" set refs for "core"
};

const std::vector<Manifest>& manifests();
Capability main_capability(const std::string& update_host);

// Resolves a capability against the manifests. Fails on an unknown
// permission or manifest, which is a build fault of the context.
Result<PermissionTable> resolve(const Capability& cap, const std::vector<Manifest>& mans);

struct Caller {
    std::string window;
    std::string webview;
    bool local = false;  // the calling page is one of the app's own pages
    std::string url;
};

struct Admitted {
    std::vector<const Grant*> grants;
    ScopeLists command_scope;
};

// Tests one invocation of a service command ("plugin:..."); refusal text
// "Command <name> not allowed by ACL".
Result<Admitted> check_invocation(const PermissionTable& table, const std::string& name, const Caller& caller);

// The HTTP service's scope test of a request address.
bool url_in_scope(const ScopeLists& scope, const std::string& url);

// Shell-style wildcard match ("*" any run, "?" one character).
bool glob_match(const std::string& pattern, const std::string& text);

}  // namespace korvel::shell
