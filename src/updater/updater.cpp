/*
 * Finds a newer release on the configured feeds, then fetches, verifies and installs its package.
 * check() asks the endpoints in turn and stores a find under a numeric handle, which
 * download_and_install() takes, so a check has to come first. The package goes chunk by chunk into
 * a private directory and through a Verifier, and reaches the Installer only after verification
 * succeeds. mu_ guards the handles and the install flags but is not held during network or install
 * work; the atomic cancelled_ is what stops running requests.
 */
#include "updater/updater.hpp"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>

#include "logging.hpp"
#include "util/file_io.hpp"
#include "util/process.hpp"

namespace korvel::updater {

namespace {

constexpr const char* kTarget = "korvel_desktop::updater";
// The handles of this many found updates are kept; older ones are dropped.
constexpr std::size_t kKeptUpdates = 8;

void replace_all(std::string& s, std::string_view from, std::string_view to) {
    // The search resumes after the inserted text, so a value that contains the placeholder itself
    // cannot loop forever. An empty `from` would, so callers must pass some text.
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
}

// A private directory for one download, removed with everything in it.
class DownloadDir {
public:
    static Result<DownloadDir> create(const fs::path& parent) {
        // mkdtemp() overwrites the six X characters in place and makes the directory with mode
        // 0700, so tmpl holds the real path only after the call.
        std::string tmpl = (parent / "korvel-update-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) return err(ErrorCode::Io, "Cannot create a download directory: " + errno_text(errno));
        return DownloadDir(fs::path(tmpl));
    }
    // The source is emptied so that its destructor removes nothing. Otherwise the moved-from
    // result of create() could delete the directory while it is in use.
    DownloadDir(DownloadDir&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
    DownloadDir& operator=(DownloadDir&&) = delete;
    ~DownloadDir() {
        if (path_.empty()) return;
        // The error_code form keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    explicit DownloadDir(fs::path p) : path_(std::move(p)) {}
    fs::path path_;
};

// The name the release's package is built and signed under.
std::string package_file_name(const std::string& version) { return "korvel-desktop_" + version + "_amd64.deb"; }

// A signature says which file it signed in its trusted comment, as minisign
// writes it ("timestamp:<t>\tfile:<name>", maybe more tab-separated fields).
// A package is taken only as the version the feed states: a genuine older
// release served under a newer version would otherwise roll the program
// back. The comment is authenticated by the global signature, which the
// Verifier checks before anything is installed.
Status check_signed_version(const Signature& sig, const std::string& version) {
    const std::string expected = package_file_name(version);
    std::optional<std::string_view> named;
    std::string_view rest = sig.trusted_comment;
    // The first "file:" field decides, and it must equal the whole expected name. For version
    // 1.4.0, "timestamp:1\tfile:korvel-desktop_1.4.0_amd64.deb" passes: the first field does not
    // match and is cut off with its tab, the second yields the name.
    while (!named) {
        auto tab = rest.find('\t');
        std::string_view field = rest.substr(0, tab);
        if (field.substr(0, 5) == "file:") named = field.substr(5);
        if (tab == std::string_view::npos) break;
        rest.remove_prefix(tab + 1);
    }
    if (named && *named == expected) return {};
    const std::string signed_as =
        named ? "signed as " + logging::quoted(*named) : std::string("signed without a file name");
    return err(ErrorCode::InvalidInput, "The package is " + signed_as + ", not as version " + version + " (" +
                                            expected + ") that the update feed states");
}

// write() may take less than it was offered, so the loop moves on by what was taken. An
// interrupted call is repeated, and a return of 0 counts as failure so that the loop cannot spin.
Status write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return err(ErrorCode::Io, "Cannot write the update package: " + errno_text(errno));
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// The first Content-Length header decides. Its number must fill the whole value and fit 64 bits:
// "2048" gives 2048, while "2048 bytes" or an overflow gives nullopt. The result only feeds the
// Started event and does not bound the download.
std::optional<std::uint64_t> content_length(const net::HttpHeaders& headers) {
    for (const auto& h : headers) {
        if (!net::equals_ignoring_case(h.name, "Content-Length")) continue;
        std::uint64_t n = 0;
        auto [p, ec] = std::from_chars(h.value.data(), h.value.data() + h.value.size(), n);
        if (ec == std::errc() && p == h.value.data() + h.value.size()) return n;
        return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

// Returns only once the child has ended. The download code relies on this, because it deletes the
// package soon after.
Status CommandInstaller::install(const fs::path& package) {
    if (command_.empty()) return err(ErrorCode::Unavailable, "No installer is configured");
    std::optional<fs::path> exe;
    // A name with a slash is used as a path as it stands, and a bare name is looked up on PATH.
    if (command_[0].find('/') != std::string::npos)
        exe = command_[0];
    else
        exe = process::find_on_path(command_[0]);
    if (!exe) return err(ErrorCode::Unavailable, "Cannot install the update: " + command_[0] + " is not installed");
    std::vector<std::string> args(command_.begin() + 1, command_.end());
    args.push_back(package.string());
    // Its output goes where ours does: what the installer says is the one
    // account of a failed installation.
    auto child = process::ChildProcess::spawn(*exe, args, process::ChildProcess::Output::Inherit);
    if (!child) return err(ErrorCode::Io, "Cannot start " + command_[0] + ": " + child.error());
    auto waited = child->wait();
    if (!waited) return err(ErrorCode::Io, "Cannot wait for the installer: " + waited.error());
    const int status = *waited;
    // The exit code has a meaning only after a normal exit, so each test asks WIFEXITED first. A
    // child killed by a signal falls through to the last error.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
    // pkexec: 126 when the user dismissed the request, 127 when refused.
    if (command_[0] == "pkexec" && WIFEXITED(status) && (WEXITSTATUS(status) == 126 || WEXITSTATUS(status) == 127))
        return err(ErrorCode::Unavailable, "The update was not installed: permission was not granted");
    return err(ErrorCode::Other, "The update was not installed: the installer " + process::describe_wait_status(status));
}

// The bare "pkexec" matters: install() compares the first word with it to explain exit codes 126
// and 127, so a full path here would lead to the general message instead.
std::shared_ptr<Installer> dpkg_installer(fs::path installed_program) {
    return std::make_shared<CommandInstaller>(std::vector<std::string>{"pkexec", "dpkg", "-i"},
                                              std::move(installed_program));
}

// `raw` is the feed's own answer, handed on beside the parsed fields; it is an empty object when
// that answer is no longer at hand.
ojson update_json(const Update& u, const ojson& raw) {
    ojson out = ojson::object();
    out["rid"] = u.rid;
    out["currentVersion"] = u.current_version;
    out["version"] = u.release.version_text;
    out["date"] = or_null(u.release.pub_date);
    out["body"] = u.release.notes;
    out["rawJson"] = raw;
    return out;
}

ojson to_json(const DownloadEvent& e) {
    ojson out = ojson::object();
    switch (e.kind) {
        case DownloadEvent::Kind::Started:
            out["event"] = "Started";
            // An unknown length is sent as an explicit null, so the key is present in both cases.
            // Finished, in contrast, has no "data" at all.
            out["data"] = {{"contentLength", e.content_length ? ojson(*e.content_length) : ojson(nullptr)}};
            break;
        case DownloadEvent::Kind::Progress:
            out["event"] = "Progress";
            out["data"] = {{"chunkLength", e.chunk_length}};
            break;
        case DownloadEvent::Kind::Finished:
            out["event"] = "Finished";
            break;
    }
    return out;
}

Result<std::unique_ptr<Updater>> Updater::create(UpdaterSettings settings, std::shared_ptr<net::HttpClient> http,
                                                 std::shared_ptr<Installer> installer) {
    // A bad key fails here, at creation, and not at the first download. The parsed key holds its
    // own bytes, so moving settings away later does not affect it.
    auto key = parse_public_key(settings.pubkey);
    if (!key) return err(ErrorCode::InvalidInput, "The updater's public key is unusable: " + key.error());
    if (!http || !installer) return err(ErrorCode::InvalidInput, "The updater needs an HTTP client and an installer");
    // The constructor is private, so make_unique cannot reach it. The call moves settings away,
    // which is why the version is then read from u->s_.
    auto u = std::unique_ptr<Updater>(new Updater(std::move(settings), *key, std::move(http), std::move(installer)));
    auto v = parse_version(u->s_.current_version);
    if (!v) return err(v.error());
    u->current_ = *v;
    return u;
}

Updater::Updater(UpdaterSettings s, PublicKey key, std::shared_ptr<net::HttpClient> http,
                 std::shared_ptr<Installer> installer)
    : s_(std::move(s)), key_(key), http_(std::move(http)), installer_(std::move(installer)) {}

// With the default target and arch and version 1.2.0, "/{{target}}-{{arch}}/{{current_version}}"
// becomes "/linux-x86_64/1.2.0".
std::string Updater::endpoint_url(const std::string& endpoint) const {
    std::string url = endpoint;
    const std::string encoded_target = net::percent_encode(s_.target);
    const std::string encoded_version = net::percent_encode(s_.current_version);
    replace_all(url, "{{current_version}}", s_.current_version);
    replace_all(url, "{{target}}", s_.target);
    replace_all(url, "{{arch}}", s_.arch);
    // Endpoints may arrive with their braces already percent-encoded, in either hex case or one
    // case on each side, which makes four combinations. These get the percent-encoded value, while
    // plain braces get the raw one.
    for (const char* open : {"%7B%7B", "%7b%7b"}) {
        for (const char* close : {"%7D%7D", "%7d%7d"}) {
            replace_all(url, std::string(open) + "current_version" + close, encoded_version);
            replace_all(url, std::string(open) + "target" + close, encoded_target);
        }
    }
    return url;
}

// There are three outcomes: an error, an empty optional when nothing newer is offered, or an
// Update whose rid is still 0 until check() assigns one. `raw` is written only in the last case.
Result<std::optional<Update>> Updater::check_endpoint(const std::string& url, ojson* raw) {
    if (!is_https_url(url))
        return err(ErrorCode::InvalidInput, "The update endpoint must use https: " + net::url_origin(url));
    net::HttpRequest req;
    req.url = url;
    req.headers = {{"Accept", "application/json"}};
    req.timeout = s_.check_timeout;
    req.connect_timeout = s_.connect_timeout;
    req.max_response_bytes = kMaxManifestBytes;
    req.follow_redirects = true;
    req.cancelled = [this] { return cancelled_.load(); };
    auto res = http_->send(req);
    if (!res) return std::move(res).take_error();
    if (res->status == 204) return std::optional<Update>();
    if (res->status != 200)
        return err(ErrorCode::Network, "The update feed answered " + net::status_line_text(res->status));
    // The manifest is read for one platform key, "linux-x86_64" with the default settings.
    auto manifest = parse_manifest(res->body, s_.target + "-" + s_.arch);
    if (!manifest) return std::move(manifest).take_error();
    // An equal or older version counts as nothing new, so a feed cannot offer a step back by its
    // stated version.
    if (!(manifest->version > current_)) return std::optional<Update>();
    // The body is parsed a second time to keep it whole for the page. A failure here does not fail
    // the check; `raw` just stays the caller's empty object.
    if (auto parsed = parse_json_strict(res->body); parsed) *raw = std::move(parsed).value();
    Update u;
    u.current_version = s_.current_version;
    u.release = std::move(manifest).value();
    u.endpoint = url;
    return std::optional<Update>(std::move(u));
}

// Only sets the flag, which running requests read through their `cancelled` callback. Nothing
// clears it, so a stopped Updater stays stopped.
void Updater::cancel() { cancelled_ = true; }

Result<std::optional<Update>> Updater::check() {
    if (cancelled_) return err(ErrorCode::Unavailable, "The updater has stopped");
    if (s_.endpoints.empty()) return err(ErrorCode::Unavailable, "No update endpoint is configured");
    std::optional<Error> last;
    // Only a failure leads on to the next endpoint; the first usable answer ends the search. If
    // the first feed fails and the second answers 204, the result is "nothing newer" and the first
    // error is just logged.
    for (const auto& endpoint : s_.endpoints) {
        const std::string url = endpoint_url(endpoint);
        logging::app_log(logging::Level::Info, kTarget, "Checking for updates", {{"feed", net::url_origin(url)}});
        ojson raw = ojson::object();
        auto r = check_endpoint(url, &raw);
        if (!r) {
            logging::app_log(logging::Level::Warn, kTarget, "Update check failed", {{"error", r.error()}});
            last = std::move(r).take_error();
            continue;
        }
        if (!*r) {
            logging::app_log(logging::Level::Info, kTarget, "No newer version offered");
            return std::optional<Update>();
        }
        Update u = std::move(**r);
        // Taken only now, after the request, so a slow feed does not block other callers.
        std::lock_guard lock(mu_);
        u.rid = next_rid_++;
        logging::app_log(logging::Level::Info, kTarget, "Update available", {{"version", u.release.version_text}});
        // The entry gets a copy because u is also returned. Handles only grow and the map is
        // sorted by them, so begin() is the oldest: the ninth find drops handle 1.
        updates_.emplace(u.rid, std::make_pair(u, std::move(raw)));
        while (updates_.size() > kKeptUpdates) updates_.erase(updates_.begin());
        return std::optional<Update>(std::move(u));
    }
    // `last` is set here: the list was not empty, and each pass that did not return stored its
    // error.
    return std::move(*last);
}

Result<ojson> Updater::check_json() {
    auto r = check();
    if (!r) return std::move(r).take_error();
    if (!*r) return ojson(nullptr);
    std::lock_guard lock(mu_);
    // check() has released mu_ by now, so finds on other threads may have pushed this entry out.
    // The description then carries an empty rawJson.
    auto it = updates_.find((*r)->rid);
    return update_json(**r, it != updates_.end() ? it->second.second : ojson::object());
}

Status Updater::download_and_install(std::uint32_t rid, const ProgressFn& progress) {
    Update u;
    {
        // The lookup, the busy test and the setting of installing_ share one lock, so two callers
        // cannot both get through.
        std::lock_guard lock(mu_);
        auto it = updates_.find(rid);
        if (it == updates_.end()) return err(ErrorCode::NotFound, "No update is known under handle " + std::to_string(rid));
        if (installing_) return err(ErrorCode::Busy, "An update is already being installed");
        if (cancelled_) return err(ErrorCode::Unavailable, "The updater has stopped");
        installing_ = true;
        // Copied out, so the download does not depend on the entry, which later checks may drop.
        u = it->second.first;
    }
    auto st = download_verify_install(u, progress);
    // Locked again only after the work is over, so progress callbacks run without mu_ held.
    // installed_ is never set back, so a later failed attempt does not undo an earlier success.
    std::lock_guard lock(mu_);
    installing_ = false;
    if (st) installed_ = true;
    return st;
}

// Runs the cheap refusals first (key id, signed file name, https), then downloads, verifies, syncs
// and installs. The order matters: the installer must not see a package that finish() has not
// accepted.
Status Updater::download_verify_install(const Update& u, const ProgressFn& progress) {
    const auto& rel = u.release;
    // Refused before a byte is fetched when another key made the signature.
    if (auto st = check_key_id(key_, rel.signature); !st) {
        logging::app_log(logging::Level::Warn, kTarget, "Update package refused", {{"error", st.error()}});
        return st;
    }
    if (auto st = check_signed_version(rel.signature, rel.version_text); !st) {
        logging::app_log(logging::Level::Warn, kTarget, "Update package refused",
                         {{"version", rel.version_text}, {"error", st.error()}});
        return err(ErrorCode::InvalidInput, "The update package failed verification: " + st.error());
    }
    if (!is_https_url(rel.url))
        return err(ErrorCode::InvalidInput, "The update package must be fetched over https");

    fs::path parent = s_.download_dir.empty() ? fs::temp_directory_path() : s_.download_dir;
    auto made = DownloadDir::create(parent);
    if (!made) return std::move(made).take_error();
    // Declared before fd, so on return the descriptor is destroyed first and the directory removed
    // after it.
    DownloadDir dir = std::move(made).value();
    const fs::path file = dir.path() / package_file_name(rel.version_text);
    // O_EXCL and O_NOFOLLOW make the open fail if anything, even a link, already has this name.
    // Mode 0600 keeps the file to this user.
    file_io::Fd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return err(ErrorCode::Io, "Cannot create the update package file: " + errno_text(errno));

    Verifier verifier(key_, rel.signature);
    // Written by on_head and read by on_body, so the head has to be reported before the first
    // chunk. Until then, 0 makes a chunk count as a failure.
    int status = 0;
    std::uint64_t received = 0;
    net::HttpRequest req;
    req.url = rel.url;
    req.timeout = s_.download_timeout;
    req.connect_timeout = s_.connect_timeout;
    req.stall_timeout = s_.stall_timeout;
    req.max_response_bytes = static_cast<std::size_t>(s_.max_package_bytes);
    req.follow_redirects = true;
    req.cancelled = [this] { return cancelled_.load(); };
    req.on_head = [&](int code, const net::HttpHeaders& headers) {
        status = code;
        if (code == 200 && progress)
            progress(DownloadEvent{DownloadEvent::Kind::Started, content_length(headers), 0});
    };
    // An error page must not end up in the package, so anything but 200 stops at the first chunk.
    // Each chunk is written before it is hashed, and both see the same bytes in the same order; a
    // failed write ends the transfer.
    req.on_body = [&](std::string_view chunk) -> Status {
        if (status != 200)
            return err(ErrorCode::Network, "The update server answered " + net::status_line_text(status));
        KORVEL_TRY(write_all(fd.get(), chunk));
        verifier.update(chunk);
        received += chunk.size();
        if (progress) progress(DownloadEvent{DownloadEvent::Kind::Progress, std::nullopt, chunk.size()});
        return {};
    };
    logging::app_log(logging::Level::Info, kTarget, "Downloading update",
                     {{"version", rel.version_text}, {"from", net::url_origin(rel.url)}});
    auto res = http_->send(req);
    if (!res) {
        logging::app_log(logging::Level::Warn, kTarget, "Update download failed", {{"error", res.error()}});
        return std::move(res).take_error();
    }
    // Needed besides the test in on_body, which does not run when an error answer has no body.
    if (res->status != 200)
        return err(ErrorCode::Network, "The update server answered " + net::status_line_text(res->status));
    // Finished means only that the transfer is over. Verification and installation come after it
    // and can still fail.
    if (progress) progress(DownloadEvent{DownloadEvent::Kind::Finished, std::nullopt, 0});

    if (auto st = verifier.finish(); !st) {
        logging::app_log(logging::Level::Warn, kTarget, "Update package refused", {{"error", st.error()}});
        return err(ErrorCode::InvalidInput, "The update package failed verification: " + st.error());
    }
    // Write errors that the system delayed show up here, before the installer reads the file.
    if (::fsync(fd.get()) != 0) return err(ErrorCode::Io, "Cannot write the update package: " + errno_text(errno));
    fd = file_io::Fd();
    logging::app_log(logging::Level::Info, kTarget, "Update package verified",
                     {{"version", rel.version_text}, {"bytes", std::to_string(received)}});
    // The last point where a cancel takes effect: once the installer runs, CommandInstaller waits
    // for it without looking at the flag.
    if (cancelled_) return err(ErrorCode::Unavailable, "The updater has stopped");
    // `dir` must still be alive here, as its destructor deletes the package on return.
    if (auto st = installer_->install(file); !st) {
        logging::app_log(logging::Level::Warn, kTarget, "Update install failed", {{"error", st.error()}});
        return st;
    }
    logging::app_log(logging::Level::Info, kTarget, "Update installed", {{"version", rel.version_text}});
    return {};
}

// Gives nullopt until an install through this object has succeeded, so a restart is not offered
// too early.
std::optional<fs::path> Updater::installed_program() const {
    std::lock_guard lock(mu_);
    if (!installed_) return std::nullopt;
    return installer_->installed_program();
}

}  // namespace korvel::updater
