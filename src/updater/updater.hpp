#pragma once
// The self-updater: asks the update feed for a release manifest, and for a
// newer version downloads the package over https, verifies its minisign
// signature while it streams to a private file, and hands only a verified
// package to the installer. Blocking; the window runs it off its main loop.

#include <chrono>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "error.hpp"
#include "json/json_util.hpp"
#include "net/http_client.hpp"
#include "updater/manifest.hpp"
#include "updater/minisign.hpp"

namespace korvel::updater {

namespace fs = std::filesystem;

struct UpdaterSettings {
    // Feed addresses, tried in order; "{{target}}", "{{arch}}" and
    // "{{current_version}}" are filled in. https only.
    std::vector<std::string> endpoints;
    std::string pubkey;  // minisign public key (Base64 of the key file, or the file)
    std::string current_version;
    std::string target = "linux";
    std::string arch = "x86_64";
    std::chrono::milliseconds check_timeout{30'000};
    std::chrono::milliseconds connect_timeout{10'000};
    std::chrono::milliseconds download_timeout{60 * 60'000};
    // A download that receives nothing for this long is given up.
    std::chrono::seconds stall_timeout{30};
    std::uint64_t max_package_bytes = 1ull << 30;
    fs::path download_dir;  // empty: the system's temporary directory
};

// Installs a verified package file.
class Installer {
public:
    virtual ~Installer() = default;
    virtual Status install(const fs::path& package) = 0;
    // The program to start after an install.
    virtual fs::path installed_program() const = 0;
};

// Runs `command... <package>` and waits for it; exit status 0 is success.
// The program's own is `pkexec dpkg -i`, where the system asks the user for
// the right to install.
class CommandInstaller final : public Installer {
public:
    CommandInstaller(std::vector<std::string> command, fs::path installed_program)
        : command_(std::move(command)), program_(std::move(installed_program)) {}
    Status install(const fs::path& package) override;
    fs::path installed_program() const override { return program_; }

private:
    std::vector<std::string> command_;
    fs::path program_;
};

std::shared_ptr<Installer> dpkg_installer(fs::path installed_program);

// A release the feed offers that is newer than the running version.
struct Update {
    std::uint32_t rid = 0;  // the handle the page holds
    std::string current_version;
    ReleaseManifest release;
    std::string endpoint;   // the feed address it came from
};

// The update's description for the page: {rid, currentVersion, version,
// date, body, rawJson}.
ojson update_json(const Update& u, const ojson& raw);

struct DownloadEvent {
    enum class Kind { Started, Progress, Finished } kind = Kind::Started;
    std::optional<std::uint64_t> content_length;  // Started
    std::size_t chunk_length = 0;                 // Progress
};
// {"event": "Started", "data": {"contentLength": n|null}}, ...
ojson to_json(const DownloadEvent& e);

using ProgressFn = std::function<void(const DownloadEvent&)>;

class Updater {
public:
    // Fails when the public key or the running version is unusable.
    static Result<std::unique_ptr<Updater>> create(UpdaterSettings settings, std::shared_ptr<net::HttpClient> http,
                                                   std::shared_ptr<Installer> installer);

    // The newer release, kept under a handle; nullopt when the feed offers
    // nothing newer (or answers 204).
    Result<std::optional<Update>> check();
    // The check as the page sees it: the update's description or null.
    Result<ojson> check_json();

    // Downloads, verifies and installs the update kept under `rid`. One at
    // a time; a second call while one runs is refused.
    Status download_and_install(std::uint32_t rid, const ProgressFn& progress);

    // Ends a check or download under way (and refuses new ones) within a
    // fraction of a second: the window calls it when it closes.
    void cancel();

    // The program to restart into once an update is installed.
    std::optional<fs::path> installed_program() const;

    // The feed address with its placeholders filled in.
    std::string endpoint_url(const std::string& endpoint) const;

private:
    Updater(UpdaterSettings s, PublicKey key, std::shared_ptr<net::HttpClient> http,
            std::shared_ptr<Installer> installer);
    Result<std::optional<Update>> check_endpoint(const std::string& url, ojson* raw);
    Status download_verify_install(const Update& u, const ProgressFn& progress);

    UpdaterSettings s_;
    Version current_;
    PublicKey key_;
    std::shared_ptr<net::HttpClient> http_;
    std::shared_ptr<Installer> installer_;

    mutable std::mutex mu_;
    std::map<std::uint32_t, std::pair<Update, ojson>> updates_;  // the last few found
    std::uint32_t next_rid_ = 1;
    std::atomic<bool> cancelled_{false};
    bool installing_ = false;
    bool installed_ = false;
};

}  // namespace korvel::updater
