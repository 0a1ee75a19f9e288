// The recording check: korvel-headless driven through random sequences of
// what users, their tools and their machines do to session files and to the
// program's own files, and after each sequence the store held against the
// files on disk.
//
//   recording_check --fixed                 the fixed seeds (the test command)
//   recording_check --seconds N [--all] [--skip OP,...]
//                                           random seeds for N seconds
//   recording_check --seed S [--ops "..."]  one sequence again
//   recording_check --kept                  every kept sequence, mended or not
//
// --all also draws the operations, and makes the checks, of faults not
// mended yet (kUnmended);
// --kept tells which of those faults pass now and may leave the list.
// A failing sequence is shrunk and printed as the command line that replays it.

#include <nlohmann/json.hpp>

#include <httplib.h>

#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sqlite3.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_support.hpp"
#include "opencode_test_util.hpp"
#include "watcher_test_util.hpp"

using namespace korvel;
using namespace korvel::test;
using Steady = std::chrono::steady_clock;

namespace {

// ---------------------------------------------------------------------------
// Faults of today's code that other branches mend. An operation tagged with
// one is drawn (and a kept sequence run) only once its fault leaves this
// list, or with --all. Turning a fault on: remove its line.
const std::set<std::string> kUnmended = {
    // The store replaced while running, then read by another program at
    // once: the host lets the old log go as soon as its folder's watch says,
    // but a reader in that moment may still apply it to the new file.
    "second-reader",
    // Mended, the faults the other kept sequences below were found for: a
    // session file, or a project or day folder, replaced by a link to one
    // elsewhere had nothing written through the link recorded ("links"), and
    // an OpenCode record or folder so replaced nothing at all
    // ("opencode-links"); a hard link made while running had what was
    // written through its other name unrecorded ("hard-links"); a Gemini row
    // named a cache file not written again once ~/.korvel/cache went
    // ("lost-cache"); a Copilot document begun again while its provider was
    // off kept its old snapshot's row ("copilot-started-over"); a session
    // file linked out of its tool's folders was recorded but its upload
    // refused for its path ("linked-uploads"); the store and its folder
    // read-only, a kill -9 with another store's log beside it and a backup
    // read it, once writable stayed paused with "attempt to write a
    // readonly database" ("read-only-restore"); a store moved behind a
    // link, then another store's log put beside the link, kept that log
    // there ("log-beside-link"); two
    // files of one session id mixed in one row ("copies"); a provider settings file unreadable at start had
    // nothing of it recorded ("damaged-settings"); Gemini switched
    // on as its page does it recorded nothing until a start
    // ("gemini-switch"); a selection with one project absent said not
    // running ("status-per-project"); kill -9, then a restored backup or
    // another store's log beside it, had the old log applied to it
    // ("restored-store"); a store moved behind a symlink lost what was
    // written before the move ("store-moved"); uploads failed while the
    // server erred were never tried again, or a session the server held was
    // marked failed ("upload-recovery"); the server kept a moved session's
    // old path ("server-moves"); the queue counted 3 tries whatever was made
    // ("try-counts"); a
    // watcher stopped and started again (or its provider turned off and on)
    // missed what changed meanwhile ("watcher-catch-up"); a file moved to
    // another project folder, or its folder renamed, kept its row on the old
    // path ("moved-files"); ~/.korvel or one of its folders removed while
    // running ("own-folders"); korvel.db removed or replaced by rename
    // ("store-identity"); a store read-only at start stayed broken once made
    // writable ("read-only-companions"); a selected project whose folder was
    // absent at start was a silent stop ("selected-absent"); a store
    // read-only across a restart, then renamed over by a copy while another
    // program held it, stayed paused with "attempt to write a readonly
    // database" ("replaced-read-only").
};

bool g_all = false;
// Whether what finds this fault runs: the fault is mended, or --all.
bool fault_on(const std::string& fault) { return g_all || !kUnmended.count(fault); }

// Sequences the check found, kept so that they run on every build once their
// fault is mended: {fault, seed, ops}.
struct Kept {
    const char* fault;
    unsigned seed;
    const char* ops;
};
const std::vector<Kept> kKept = {
    // A Copilot document cut short and begun again while its provider was
    // off: no row of the new start, the old snapshot's row unexplained.
    {"copilot-started-over", 17u,
     "append:52751 append:45369 db_replace:76822 kill9:55239 rewrite:95591 new:45809 new:78346 new:23903 "
     "new:34118 new:92985 truncate:54094 pause:18577 delete:24901 truncate:12994 provider_off:10809 db_backup:48859 "
     "move:62642 append:26905 provider_off:46267 truncate:30647"},
    {"copilot-started-over", 7u,
     "rewrite:25721 rename_project:35347 rename_project:32988 provider_on:16631 new:57262 truncate:34472 "
     "provider_off:70596 db_backup:43751 copy_many:94443 truncate:80678 store_readonly:83116 rename_project:93176 "
     "truncate:41365 pause:61661 link_file:43352 provider_on:3398 gemini_switch:58409 provider_off:57283 "
     "delete:90000 watcher_stop:32432"},
    // Appended and new while stopped: neither recorded after the start.
    {"watcher-catch-up", 2, "new:0 watcher_stop:0 append:0 new:5 watcher_start:0"},
    {"watcher-catch-up", 2,
     "new:0 new:1 new:2 new:3 new:4 watcher_stop:0 watcher_stop:1 watcher_stop:2 watcher_stop:3 watcher_stop:4 "
     "append:0 append:1 append:2 append:3 append:4 new:5 new:6 new:7 new:8 new:9 "
     "watcher_start:0 watcher_start:1 watcher_start:2 watcher_start:3 watcher_start:4"},
    // The row keeps the old path.
    {"moved-files", 3, "new:0 move:1"},
    {"moved-files", 3, "new:0 rename_project:0"},
    // A project folder renamed back to a name it had: new files there were
    // reported under its name before.
    {"moved-files", 2663303757u,
     "rename_project:16953 history_import:66517 new:64325 append:81285 store_readonly:45385 new:4868"},
    // Copilot's snapshots gone: the session twice, under a new snapshot id.
    {"own-folders", 4, "new:3 rm_korvel:1 append:3 restart:0"},
    // The lock gone with ~/.korvel: a second host runs.
    {"own-folders", 4, "new:0 rm_korvel:0 second_host:0"},
    // Copilot's snapshot folder removed while running: the snapshots stayed
    // gone until each document changed (found by the runner).
    {"own-folders", 2000281084u, "copy_many:16071 rm_korvel:74231"},
    // Recording goes into the unlinked file.
    {"store-identity", 6, "new:0 db_remove:0 new:2"},
    // Writable again, still paused.
    {"read-only-companions", 5, "new:0 store_readonly:0 restart:0 store_writable:0 new:2"},
    // Writable again, still paused (found by the runner).
    {"replaced-read-only", 810922117u,
     "store_readonly:92535 replace:85918 new:44993 rewrite:25564 rewrite:87191 restart:74744 new:80696 "
     "copy_many:90044 db_replace:71498 append:4793 replace:22977 hold:67525"},
    // Only an absent project selected at start: the project, once there, is not followed.
    {"selected-absent", 8, "new:0 select_absent:0 restart:0 new:8"},
    // A session file replaced by a link: what the tool writes through it is
    // not recorded (Claude Code, Gemini Code, Copilot), or the session never
    // is (OpenCode).
    {"links", 7, "new:0 link_file:0"},
    {"links", 7, "new:2 link_file:0"},
    {"links", 7, "new:3 link_file:0"},
    {"opencode-links", 7, "new:4 link_file:0"},
    // A project, day or project-hash folder replaced by a link: neither the
    // sessions going on in it nor a new one there are recorded.
    {"links", 7, "new:0 link_dir:0"},
    {"links", 7, "new:1 link_dir:0"},
    {"links", 7, "new:2 link_dir:0"},
    {"opencode-links", 7, "new:4 link_dir:0"},
    // Written through a hard link's other name: the row keeps the old size.
    {"hard-links", 7, "new:0 hard_link:0"},
    {"hard-links", 7, "new:2 hard_link:0"},
    {"hard-links", 7, "new:3 hard_link:0"},
    // A project folder copied: continued in the copy, the row keeps the old
    // path with the copy's size; continued in the original, a restart
    // points the row at the backup's content.
    {"copies", 7, "new:0 copy_project:0"},
    {"copies", 7, "new:0 copy_project:1 restart:0"},
    // ~/.korvel/cache removed: rows name cache files that are gone.
    {"lost-cache", 7, "new:2 new:4 rm_cache:0"},
    // Gemini's folder removed and made again first by a new chat's
    // conversion, or the cache removed twice: the older chat's transcript
    // is not written again.
    {"lost-cache", 7, "new:2 new:4 rm_cache:1 new:2"},
    {"lost-cache", 7, "new:2 new:4 rm_cache:0 rm_cache:0"},
    // A zero-filled settings file at start: the watcher is not started and
    // nothing says why.
    {"damaged-settings", 7, "new:0 settings_zero:0"},
    {"damaged-settings", 7, "new:3 settings_zero:3"},
    // Gemini Code switched on in its page: nothing recorded until a start.
    {"gemini-switch", 7, "gemini_switch:0 new:2"},
    // One selected project there and one absent: "not running, waiting".
    {"status-per-project", 7, "new:0 select_absent:1 new:0"},
    // A backup put back after kill -9, renamed or copied over the store, or
    // another store's log beside a good one: the old log is applied and the
    // store fails its integrity check.
    {"restored-store", 7, "new:0 kill9_restore:0"},
    {"restored-store", 7, "new:0 kill9_restore:1"},
    {"restored-store", 7, "copy_many:20 new:0 new:1 kill9_restore:2"},
    {"restored-store", 7, "new:0 kill9_restore:2"},
    // A backup renamed over the running store and opened at once by another
    // program: that reader applies the host's log to it.
    {"second-reader", 7, "new:0 db_second_reader:0 new:1"},
    // The store moved behind a link: a deleted file's row, in the log only,
    // is lost.
    {"store-moved", 7, "new:0 new:1 new:5 delete:0 db_move_link:0 new:1"},
    // Moved after its upload (to another project, another day): the
    // server keeps the old path.
    {"server-moves", 7, "new:0 idle:0 move:7"},
    {"server-moves", 7, "new:1 idle:0 move:7"},
    // Found by the runner: a copy continued; the Gemini switch, alone and
    // as the settings are put back after ~/.korvel/providers went; damaged
    // settings of Gemini Code and OpenCode; second readers; folders and
    // files behind links; a hard link; restored stores.
    {"copies", 1259418497u, "copy_project:16930"},
    {"gemini-switch", 2924084727u, "gemini_switch:89972"},
    {"gemini-switch", 1259418500u,
     "rm_korvel:75447 select_all:1972 link_file:69905 move:84484 restart:91280 history_import:36493"},
    {"damaged-settings", 2924084728u, "settings_zero:61482 watcher_stop:81587"},
    {"damaged-settings", 1259418502u, "settings_zero:74744 append:12478"},
    {"second-reader", 2924084730u, "db_second_reader:35790 append:45946"},
    {"links", 2924084734u, "link_dir:7224 disk_full:65710"},
    {"opencode-links", 3294688214u, "link_dir:74807 link_file:71512"},
    {"links", 2234899559u, "link_dir:96808"},
    {"hard-links", 2234899560u, "hard_link:54970"},
    {"second-reader", 3294688215u, "db_second_reader:18132 delete:28282"},
    {"restored-store", 3294688218u, "kill9_restore:61659 rewrite:62665"},
    {"restored-store", 2234899558u,
     "new:93440 pause:97188 copy_many:3961 delete:92059 rename_project:4571 kill9_restore:95927"},
    // Codex rollouts replaced by links out of the tool's folders, then the
    // server refusing a request (found by a fixed seed once the clock step
    // was drawn): their uploads are refused for their paths and stay failed.
    {"linked-uploads", 15u,
     "db_replace:52140 new:82624 link_file:37959 provider_off:72470 link_file:7409 append:599 link_dir:90410 "
     "truncate:47561 select:17747 db_replace:54172 link_file:3334 new:78258 append:84799 clock_step:5082 "
     "truncate:66770 watcher_stop:54069 truncate:9090 append:14303 replace:75224 provider_on:88836"},
    // The store moved behind a link, then a kill -9 with another store's log
    // put beside the link (found by the 30-minute run): the log stayed there,
    // to be played into a file put back in the link's place.
    {"log-beside-link", 708924916u,
     "copy_project:61595 copy_project:33920 rewrite:9926 pause:76203 db_move_link:60849 pause:55139 select:60507 "
     "idle:16961 kill9_restore:43637 new:7419 link_file:34553 delete:89009 delete:55736 new:51836 "
     "history_import:49879 delete:17682"},
    {"read-only-restore", 1u,
     "link_file:26750 store_readonly:17204 rename_project:85674 new:90254 gemini_switch:10487 select:36273 "
     "kill9_restore:39392 db_backup:69929"},
    // The server down until uploads spent their tries, then answering: they
    // stay failed.
    {"upload-recovery", 7, "new:0 new:1 server_outage:0"},
    {"try-counts", 7, "new:0 new:1 server_outage:0"},
};

// The seeds of the test command; each draws a sequence of kFixedLength
// operations from those whose fault is mended.
const std::vector<unsigned> kFixedSeeds = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
constexpr int kFixedLength = 20;

// How long the store may take to agree with the files (--settle S).
auto kSettle = std::chrono::seconds(120);

// ---------------------------------------------------------------------------

struct Op {
    std::string name;
    std::uint32_t arg = 0;
};

std::string ops_text(const std::vector<Op>& ops) {
    std::string out;
    for (const auto& o : ops) out += (out.empty() ? "" : " ") + o.name + ":" + std::to_string(o.arg);
    return out;
}

std::vector<Op> parse_ops(const std::string& text) {
    std::vector<Op> out;
    std::istringstream in(text);
    for (std::string word; in >> word;) {
        auto colon = word.find(':');
        Op o{word.substr(0, colon), 0};
        if (colon != std::string::npos) o.arg = static_cast<std::uint32_t>(std::stoul(word.substr(colon + 1)));
        out.push_back(o);
    }
    return out;
}

// Gemini Code's name for a project folder: the SHA-256 of its path, in hex.
std::string sha256_hex(const std::string& text) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_Digest(text.data(), text.size(), md, &n, EVP_sha256(), nullptr) != 1) throw std::runtime_error("SHA-256 failed");
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < n; ++i) {
        out += hex[md[i] >> 4];
        out += hex[md[i] & 15];
    }
    return out;
}

std::string iso(std::int64_t sec) {
    std::time_t t = static_cast<std::time_t>(sec);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char buf[40];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S.000Z", &tm);
    return buf;
}

constexpr std::int64_t kBase = 1741514400;  // 2025-03-09T10:00:00Z

// One session the check wrote, as it is on disk now.
struct SessionFile {
    std::string provider;
    std::string id;
    fs::path path;  // the tool's file (OpenCode: the session's record)
    std::string project;  // Claude Code's project folder name
    fs::path cwd;
    std::int64_t base = 0;  // the first line's time
    int lines = 0;          // lines, messages or timeline entries
    bool deleted = false;
    // The name the tool writes through, when not `path`: a hard link's other name.
    fs::path write_path;
    // Other files that hold this session id (a copied project folder), with
    // the content each holds.
    struct Twin {
        fs::path path;
        std::int64_t base = 0;
        int lines = 0;
    };
    std::vector<Twin> twins;
    std::string store = "p1";  // OpenCode: the project folder of its record
    const fs::path& written() const { return write_path.empty() ? path : write_path; }
};

std::string claude_text(const SessionFile& f) {
    std::string out;
    for (int i = 0; i < f.lines; ++i)
        out += R"({"type":")" + std::string(i % 2 ? "assistant" : "user") + R"(","sessionId":")" + f.id +
               R"(","cwd":")" + f.cwd.string() + R"(","timestamp":")" + iso(f.base + i) +
               R"(","message":{"role":")" + (i % 2 ? "assistant" : "user") + R"(","content":"line )" +
               std::to_string(i) + "\"}}\n";
    return out;
}

std::string codex_text(const SessionFile& f) {
    std::string out = R"({"timestamp":")" + iso(f.base) + R"(","type":"session_meta","payload":{"id":")" + f.id +
                      R"(","timestamp":")" + iso(f.base) + R"(","cwd":")" + f.cwd.string() +
                      R"(","originator":"codex_cli_rs"}})" + "\n";
    for (int i = 1; i < f.lines; ++i)
        out += R"({"timestamp":")" + iso(f.base + i) +
               R"(","type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"line )" +
               std::to_string(i) + "\"}]}}\n";
    return out;
}

std::string gemini_text(const SessionFile& f) {
    ojson msgs = ojson::array();
    for (int i = 0; i < f.lines; ++i)
        msgs.push_back({{"id", "m" + std::to_string(i)},
                        {"timestamp", iso(f.base + i)},
                        {"type", i % 2 ? "gemini" : "user"},
                        {"content", "line " + std::to_string(i) + " in " + f.cwd.string() + "/src"}});
    ojson d = {{"sessionId", f.id},
               {"projectHash", sha256_hex(f.cwd.string())},
               {"startTime", iso(f.base)},
               {"lastUpdated", iso(f.base + f.lines - 1)},
               {"messages", msgs}};
    return d.dump(2);
}

std::string copilot_text(const SessionFile& f) {
    ojson tl = ojson::array();
    for (int i = 0; i < f.lines; ++i)
        tl.push_back({{"type", i % 2 ? "copilot" : "user"},
                      {"timestamp", iso(f.base + i)},
                      {"id", "t" + std::to_string(i)},
                      {"text", "line " + std::to_string(i)}});
    ojson d = {{"sessionId", f.id}, {"startTime", iso(f.base)}, {"chatMessages", ojson::array()}, {"timeline", tl}};
    return d.dump(2);
}

std::string text_of(const SessionFile& f) {
    if (f.provider == "codex") return codex_text(f);
    if (f.provider == "gemini-code") return gemini_text(f);
    if (f.provider == "github-copilot") return copilot_text(f);
    return claude_text(f);
}

// What marks message i of a session in any copy of it: its text, closed.
std::string line_mark(const SessionFile& f, int i) {
    return "line " + std::to_string(i) + (f.provider == "gemini-code" ? " in " : "\"");
}

// Whether the tool writes the file whole (a JSON document), not by lines.
bool whole_document(const std::string& provider) { return provider == "gemini-code" || provider == "github-copilot"; }

// Waits until a write would give the file another modification time: a file
// rewritten at its size within one tick of the kernel's clock looks, to
// anything but a reader of its bytes, as it was.
void past_mtime(const fs::path& p) {
    struct stat st{};
    if (::stat(p.c_str(), &st) != 0) return;
    const auto mtime = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
    for (;;) {
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
        if (std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec) > mtime) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void write_whole(const fs::path& p, const std::string& text, int flags) {
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0644);
    if (fd < 0) throw std::runtime_error("open " + p.string() + ": " + std::strerror(errno));
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) {
            ::close(fd);
            throw std::runtime_error("write " + p.string() + ": " + std::strerror(errno));
        }
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

struct ProviderInfo {
    const char* id;
    const char* stem;
    const char* home;  // below HOME
    bool project_paths;  // its watcher takes project paths, not names
    const char* ops;     // the file operations its files meet
};
const std::vector<ProviderInfo> kProviders = {
    {"claude-code", "claude", ".claude", false,
     "new append rewrite truncate replace delete copy_many move rename_project link_file link_dir hard_link copy_project"},
    {"codex", "codex", ".codex", false,
     "new append rewrite truncate replace delete copy_many move rename_project link_file link_dir hard_link"},
    {"gemini-code", "gemini", ".gemini", true,
     "new append rewrite truncate replace delete copy_many link_file link_dir hard_link"},
    {"github-copilot", "copilot", ".copilot", false,
     "new append rewrite truncate replace delete copy_many link_file hard_link"},
    {"opencode", "opencode", ".local/share/opencode", false,
     "new append rewrite truncate replace delete move link_file link_dir"},
};

const ProviderInfo& info(const std::string& id) {
    for (const auto& p : kProviders)
        if (id == p.id) return p;
    throw std::runtime_error("no provider " + id);
}

bool meets(const std::string& provider, const std::string& op) {
    if (provider == "github-copilot" && op == "truncate" && !fault_on("copilot-started-over")) return false;
    if (provider == "opencode" && (op == "link_file" || op == "link_dir") && !fault_on("opencode-links")) return false;
    std::istringstream in(info(provider).ops);
    for (std::string w; in >> w;)
        if (w == op) return true;
    return false;
}

const std::vector<std::string> kProjects = {"-work-alpha", "-work-beta", "-work-gamma", "-work-delta"};
// Codex's day folders: new sessions in the first three, moves into any.
const std::vector<std::string> kCodexDays = {"09", "10", "11", "12"};

// The upload server on 127.0.0.1: it keeps what it was sent and says so to
// the hash check, so a transcript sent twice is the program's doing.
class UploadServer {
public:
    UploadServer() {
        svr_.Get("/api/agent-sessions/check-hash", [this](const httplib::Request& req, httplib::Response& res) {
            if (failing(res, req.get_param_value("sessionId"))) return;
            std::lock_guard lk(mu_);
            const bool known = have_.count(req.get_param_value("sessionId") + " " + req.get_param_value("fileHash")) > 0;
            res.set_content(known ? R"({"needsUpload":false})" : R"({"needsUpload":true})", "application/json");
        });
        svr_.Post("/api/agent-sessions/upload-v2", [this](const httplib::Request& req, httplib::Response& res) {
            auto body = nlohmann::json::parse(req.body, nullptr, false);
            if (failing(res, body.is_object() ? body.value("sessionId", "?") : "?")) return;
            if (body.is_object() && body.contains("filePath") && body["filePath"].is_string()) {
                std::lock_guard lk(mu_);
                paths_[body.value("sessionId", "?")] = body["filePath"].get<std::string>();
            }
            if (body.is_object() && body.contains("content")) {
                const std::string key = body.value("sessionId", "?") + " " + body.value("fileHash", "?");
                std::lock_guard lk(mu_);
                ++uploads_;
                if (!have_.insert(key).second) twice_.push_back(key);
            }
            res.status = 200;
        });
        svr_.Post(".*", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
        svr_.Get(".*", [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
        port_ = svr_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { svr_.listen_after_bind(); });
        if (!wait_until([this] { return svr_.is_running(); })) throw std::runtime_error("the upload server did not start");
    }
    ~UploadServer() {
        svr_.stop();
        thread_.join();
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::vector<std::string> twice() {
        std::lock_guard lk(mu_);
        return twice_;
    }
    long uploads() {
        std::lock_guard lk(mu_);
        return uploads_;
    }
    // The upload road's requests answered with `status` for this long from now.
    void fail_for(std::chrono::seconds span, int status) {
        std::lock_guard lk(mu_);
        failing_until_ = Steady::now() + span;
        status_ = status;
    }
    long errors_given() {
        std::lock_guard lk(mu_);
        return errors_given_;
    }
    // The requests refused for each session: one per try of its upload.
    std::map<std::string, long> refused() {
        std::lock_guard lk(mu_);
        return refused_;
    }
    // The path the server was last told for each session.
    std::map<std::string, std::string> paths() {
        std::lock_guard lk(mu_);
        return paths_;
    }

private:
    bool failing(httplib::Response& res, const std::string& session) {
        std::lock_guard lk(mu_);
        if (Steady::now() >= failing_until_) return false;
        ++errors_given_;
        ++refused_[session];
        res.status = status_;
        res.set_content(R"({"error":"the check's server fails this request"})", "application/json");
        return true;
    }

    httplib::Server svr_;
    std::mutex mu_;
    std::set<std::string> have_;
    std::map<std::string, std::string> paths_;
    std::map<std::string, long> refused_;
    std::vector<std::string> twice_;
    long uploads_ = 0, errors_given_ = 0;
    Steady::time_point failing_until_{};
    int status_ = 200;
    int port_ = 0;
    std::thread thread_;
};

struct Row {
    std::string path;
    std::int64_t size = -1;
    std::optional<std::int64_t> start, end;
};

struct StoreView {
    std::string error;  // the store could not be read
    std::string integrity;
    std::map<std::pair<std::string, std::string>, std::vector<Row>> rows;  // (provider, session id)
    std::string counts, recount;
    long ready = 0;  // sessions waiting for upload
    std::map<std::string, long> ready_by;  // the same by provider
    std::vector<std::string> failed;  // sessions whose upload failed, with why
};

// Runs `sql` on the store as another program does (a browser, a backup
// tool): its own connection, opened and closed; sqlite's error, if any.
std::string run_sql(const fs::path& path, const char* sql) {
    sqlite3* conn = nullptr;
    std::string error;
    if (sqlite3_open_v2(path.c_str(), &conn, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        error = std::string("open: ") + (conn ? sqlite3_errmsg(conn) : "?");
    } else {
        sqlite3_busy_timeout(conn, 2'000);
        if (sqlite3_exec(conn, sql, nullptr, nullptr, nullptr) != SQLITE_OK) error = sqlite3_errmsg(conn);
    }
    sqlite3_close(conn);
    return error;
}

StoreView read_store(const fs::path& path) {
    StoreView v;
    if (!fs::exists(path)) {
        v.error = "no store file " + path.string();
        return v;
    }
    sqlite3* conn = nullptr;
    if (sqlite3_open_v2(path.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        v.error = std::string("cannot open the store: ") + (conn ? sqlite3_errmsg(conn) : "?");
        sqlite3_close(conn);
        return v;
    }
    sqlite3_busy_timeout(conn, 10'000);
    auto each = [&](const char* sql, const std::function<void(sqlite3_stmt*)>& row) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(conn, sql, -1, &st, nullptr) != SQLITE_OK) {
            if (v.error.empty()) v.error = std::string("cannot read the store: ") + sqlite3_errmsg(conn);
            return;
        }
        while (sqlite3_step(st) == SQLITE_ROW) row(st);
        sqlite3_finalize(st);
    };
    auto text = [](sqlite3_stmt* st, int i) {
        auto p = sqlite3_column_text(st, i);
        return p ? std::string(reinterpret_cast<const char*>(p)) : std::string("NULL");
    };
    auto opt = [](sqlite3_stmt* st, int i) -> std::optional<std::int64_t> {
        if (sqlite3_column_type(st, i) == SQLITE_NULL) return std::nullopt;
        return sqlite3_column_int64(st, i);
    };
    each("PRAGMA integrity_check", [&](sqlite3_stmt* st) {
        if (v.integrity.empty()) v.integrity = text(st, 0);
    });
    each("SELECT provider, session_id, file_path, file_size, session_start_time, session_end_time FROM agent_sessions",
         [&](sqlite3_stmt* st) {
             v.rows[{text(st, 0), text(st, 1)}].push_back(
                 Row{text(st, 2), sqlite3_column_int64(st, 3), opt(st, 4), opt(st, 5)});
         });
    each("SELECT provider, session_id, sync_failed_reason FROM agent_sessions WHERE sync_failed_reason IS NOT NULL",
         [&](sqlite3_stmt* st) { v.failed.push_back(text(st, 0) + " " + text(st, 1) + ": " + text(st, 2)); });
    each("SELECT provider, ready, done, failed FROM upload_counts WHERE ready != 0 OR done != 0 OR failed != 0 ORDER BY provider",
         [&](sqlite3_stmt* st) {
             v.counts += text(st, 0) + " " + text(st, 1) + " " + text(st, 2) + " " + text(st, 3) + "; ";
             v.ready += sqlite3_column_int64(st, 1);
             v.ready_by[text(st, 0)] += sqlite3_column_int64(st, 1);
         });
    each(R"(SELECT provider, r, d, f FROM (SELECT provider,
    SUM(CASE WHEN synced_to_server = 0 AND session_start_time IS NOT NULL AND session_end_time IS NOT NULL AND sync_failed_reason IS NULL THEN 1 ELSE 0 END) AS r,
    SUM(CASE WHEN synced_to_server = 0 AND session_start_time IS NOT NULL AND session_end_time IS NOT NULL AND sync_failed_reason IS NULL AND COALESCE(core_metrics_status, 'pending') = 'completed' THEN 1 ELSE 0 END) AS d,
    SUM(CASE WHEN sync_failed_reason IS NOT NULL THEN 1 ELSE 0 END) AS f
    FROM agent_sessions GROUP BY provider) WHERE r != 0 OR d != 0 OR f != 0 ORDER BY provider)",
         [&](sqlite3_stmt* st) { v.recount += text(st, 0) + " " + text(st, 1) + " " + text(st, 2) + " " + text(st, 3) + "; "; });
    sqlite3_close(conn);
    return v;
}

// ---------------------------------------------------------------------------
// One sequence's world: a home, a host, and what the check did to it.

class World {
public:
    explicit World(unsigned seed) : seed_(seed) {
        db_dir_ = home_.path() / ".config" / "com.korvel.desktop";
        fs::create_directories(db_dir_);
        // A small tmpfs under the store, so the disk can be filled; where
        // mounting is not allowed the disk operations are skipped.
        if (::mount("tmpfs", db_dir_.c_str(), "tmpfs", 0, "size=24m,mode=0755") == 0)
            mounted_ = true;
        else
            note("disk full: skipped, a tmpfs cannot be mounted here (" + std::string(std::strerror(errno)) + ")");
        for (const auto& p : kProjects) {
            fs::create_directories(home_.path() / "work" / p.substr(6));
        }
        fs::create_directories(home_.path() / ".claude" / "projects" / kProjects[0]);
        fs::create_directories(home_.path() / ".codex" / "sessions");
        fs::create_directories(gemini_chats());
        fs::create_directories(home_.path() / ".copilot" / "history-session-state");
        OpenCodeTree(opencode_root()).project("p1", (home_.path() / "work" / "alpha").string());
        for (const auto& p : kProviders) enabled_[p.id] = true;
        put_settings();
        start_host();
    }

    ~World() {
        release_holder();
        host_.reset();
        if (second_) second_.reset();
        if (mounted_) {
            std::error_code ec;
            fs::permissions(db_dir_, fs::perms::owner_all, fs::perm_options::add, ec);
            ::umount2(db_dir_.c_str(), MNT_DETACH);
        }
    }

    static void note(const std::string& text) {
        static std::set<std::string> said;
        if (said.insert(text).second) std::printf("note: %s\n", text.c_str());
    }

    // What failed at once during an operation, if anything.
    std::optional<std::string> failure;
    std::vector<std::string> log;  // what each operation did, for the report

    long acted = 0;  // operations that found something to act on

    void apply(const Op& op);
    std::optional<std::string> settle_and_check();

private:
    fs::path db() const { return db_dir_ / "korvel.db"; }
    fs::path claude_root() const { return home_.path() / ".claude" / "projects"; }
    fs::path gemini_chats() const {
        return home_.path() / ".gemini" / "tmp" / sha256_hex((home_.path() / "work" / "alpha").string()) /
               "chats";
    }
    fs::path opencode_root() const { return home_.path() / ".local" / "share" / "opencode" / "storage"; }
    std::map<std::string, std::string> host_env() const {
        return {{"XDG_DATA_HOME", (home_.path() / ".local" / "share").string()},
                {"KORVEL_TEST_CLOCK_FILE", clock_file().string()}};
    }
    // The host's wall clock is the system's plus the offset this file holds.
    fs::path clock_file() const { return home_.path() / "clock-offset"; }
    // The file the row names: the tool's own, or the program's copy of it.
    fs::path recorded_path(const SessionFile& f) const {
        if (f.provider == "gemini-code") return home_.korvel() / "cache" / "gemini-code" / (f.path.stem().string() + ".jsonl");
        if (f.provider == "opencode") return home_.korvel() / "cache" / "opencode" / (f.id + ".jsonl");
        return f.path;
    }
    std::string row_id(const SessionFile& f) const {
        return f.provider == "gemini-code" ? f.path.stem().string() : f.id;
    }
    void write_new(const SessionFile& f) {
        if (f.provider == "opencode")
            write_opencode(f, 0);
        else
            write_whole(f.path, text_of(f), O_TRUNC);
    }
    std::string opencode_record(const SessionFile& f) const {
        return ojson({{"id", f.id}, {"projectID", f.store}, {"title", "v" + std::to_string(f.lines)},
                      {"time", {{"created", f.base * 1000}}}})
            .dump();
    }
    void write_opencode(const SessionFile& f, int from) {
        OpenCodeTree t(opencode_root());
        if (from == 0) write_file(f.path, opencode_record(f));
        for (int i = from; i < f.lines; ++i) {
            const std::string m = "msg_" + f.id + "_" + std::to_string(i);
            t.message(f.id, m, i % 2 ? "assistant" : "user", {{"created", (f.base + i) * 1000}});
            t.text_part(m, "prt_" + std::to_string(i), "line " + std::to_string(i), (f.base + i) * 1000);
        }
    }

    void start_host() {
        if (settings_lost_)
            for (auto& [id, on] : enabled_) on = false;
        host_ = std::make_unique<Headless>(home_.path(), host_env(), true);
        auto first = host_->request("load_config_command", ojson::object(), std::chrono::seconds(60));
        if (first.value("ok", false) != true) fail("the host did not answer its first request: " + first.dump());
    }
    void kill_host() {
        ::kill(host_->pid(), SIGKILL);
        host_->wait_exit(std::chrono::seconds(60));
        host_.reset();
        stopped_.clear();
    }
    void stop_host() {
        if (!host_) return;
        host_->close_stdin();
        if (host_->wait_exit(std::chrono::seconds(60)) == -1) fail("the host did not end within 60 s of its input closing");
        host_.reset();
    }
    void fail(const std::string& why) {
        if (!failure) failure = why;
    }
    ojson value(const ojson& answer) const { return answer.value("ok", false) ? answer["value"] : ojson(); }

    // A live file whose provider's files meet this operation (and `fits`);
    // with none yet, a new session of such a provider, so that the
    // operation acts on a file that is there.
    SessionFile* pick(std::uint32_t arg, const std::string& op,
                      const std::function<bool(const SessionFile&)>& fits = {}) {
        std::vector<SessionFile*> v;
        for (auto& f : files_)
            if (!f.deleted && meets(f.provider, op) && (!fits || fits(f))) v.push_back(&f);
        if (!v.empty()) return v[arg % v.size()];
        std::vector<const ProviderInfo*> meeting;
        for (const auto& p : kProviders)
            if (meets(p.id, op)) meeting.push_back(&p);
        auto& f = new_file(meeting[arg % meeting.size()]->id, arg / 8);
        write_new(f);
        log.push_back("new for " + op + ": " + f.path.string());
        return fits && !fits(f) ? nullptr : &f;
    }
    void append_lines(SessionFile& f, int more);
    void remove_opencode(const SessionFile& f);
    void remap(const fs::path& from, const fs::path& to);
    fs::path elsewhere(const std::string& what) const;
    fs::path folder_of(const SessionFile& f) const;
    void kill9_restore(std::uint32_t a, const std::function<void(const std::string&)>& say,
                       const std::function<void(const std::string&)>& skip);
    void switch_provider(const ProviderInfo& p, bool on, bool as_page = false);
    bool age_since_backup(std::uint32_t a);
    void wait_recorded(const SessionFile& f);
    // Times no other session of the check has: Copilot's rows are told apart by their start.
    std::int64_t fresh_base() { return kBase + ++counter_ * 600; }
    void two_turns(SessionFile& f, std::uint32_t a);
    const ProviderInfo& provider_of(std::uint32_t arg) const { return kProviders[arg % kProviders.size()]; }

    SessionFile& new_file(const std::string& provider, std::uint32_t arg, const fs::path& dir_override = {});
    fs::path claude_project_dir(const std::string& project) const { return claude_root() / project; }
    std::vector<std::string> claude_project_folders() const {
        std::vector<std::string> out;
        std::error_code ec;
        for (fs::directory_iterator it(claude_root(), ec), end; !ec && it != end; it.increment(ec))
            if (it->is_directory()) out.push_back(it->path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    bool followed(const SessionFile& f) const {
        if (!enabled_.at(f.provider)) return false;
        if (f.provider == "claude-code" && selection_)
            return std::find(selection_->begin(), selection_->end(), f.project) != selection_->end();
        return true;
    }

    // The provider's settings as the check keeps them.
    ojson config_of(const std::string& id) const {
        const bool selected = id == "claude-code" && selection_;
        return {{"enabled", enabled_.at(id)},
                {"homeDirectory", std::string("~/") + info(id).home},
                {"projectSelection", selected ? "SELECTED" : "ALL"},
                {"selectedProjects", selected ? ojson(*selection_) : ojson::array()},
                {"lastScanned", nullptr},
                {"syncMode", "Transcript and Metrics"}};
    }
    KorvelConfig signed_in() const {
        KorvelConfig c;
        c.apiKey = "check-key";
        c.serverUrl = server_.base();
        c.tenantId = "check-tenant";
        return c;
    }
    void save_provider_config(const std::string& id, const ojson& cfg) {
        auto a = host_->request("save_provider_config_command", {{"providerId", id}, {"config", cfg}});
        if (a.value("ok", false) != true) fail("save_provider_config_command failed: " + a.dump());
    }
    void start_watcher(const ProviderInfo& p);
    void restore();
    // Settings files as a user's setup leaves them: signed in to the fake
    // server, every provider uploading everything.
    void put_settings() {
        if (auto st = config::save_config(signed_in()); !st) throw std::runtime_error(st.error());
        for (const auto& p : kProviders)
            if (auto st = config::save_provider_config(p.id, *provider_config_from_json(config_of(p.id))); !st)
                throw std::runtime_error(st.error());
    }
    // A consistent copy of the database (through the engine's backup).
    bool backup(const fs::path& to_path) {
        sqlite3 *from = nullptr, *to = nullptr;
        bool ok = fs::exists(db()) && sqlite3_open_v2(db().c_str(), &from, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
                  sqlite3_open_v2(to_path.c_str(), &to, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) == SQLITE_OK;
        if (ok) {
            sqlite3_busy_timeout(from, 10'000);
            sqlite3_backup* b = sqlite3_backup_init(to, "main", from, "main");
            ok = b && sqlite3_backup_step(b, -1) == SQLITE_DONE;
            if (b) sqlite3_backup_finish(b);
        }
        sqlite3_close(from);
        sqlite3_close(to);
        return ok;
    }
    void release_holder() {
        if (!holder_.joinable()) return;
        holder_.join();
        if (!holder_error_.empty()) fail("hold: the store could not be held: " + holder_error_);
        holder_error_.clear();
    }

    unsigned seed_;
    UploadServer server_;
    TempHome home_;
    fs::path db_dir_;
    bool mounted_ = false;
    std::unique_ptr<Headless> host_, second_;
    std::vector<SessionFile> files_;
    int counter_ = 0;
    std::map<std::string, bool> enabled_;
    std::set<std::string> stopped_;  // watchers stopped by the check
    std::optional<std::vector<std::string>> selection_;  // Claude Code's selected projects, or all
    bool read_only_ = false, disk_full_ = false, settings_lost_ = false;
    // Providers recording on their defaults after their settings were set
    // aside: their sessions are not for upload.
    std::set<std::string> uploads_off_;
    long clock_offset_ = 0;  // seconds the host's wall clock is moved by
    void clock_step(std::uint32_t a, const std::function<void(const std::string&)>& say);
    long ready_to_go(const StoreView& v) const {
        long n = 0;
        for (const auto& [provider, ready] : v.ready_by)
            if (!uploads_off_.count(provider)) n += ready;
        return n;
    }
    std::thread holder_;
    std::string holder_error_;  // what kept the holder from holding
    std::set<std::pair<std::string, std::string>> moved_rows_;  // rows the store held when it was moved
    std::vector<std::string> seen_;  // faults an operation saw, reported with the settled state
};

// The wall clock stepped back or forward (an RTC kept in local time on a
// dual-boot machine, a resumed VM, a time server's correction) while an
// upload waits for its retry: the retry comes within its back-off, and a
// session written after the step is recorded and uploaded, as every wait
// runs on the steady clock.
void World::clock_step(std::uint32_t a, const std::function<void(const std::string&)>& say) {
    static const long kSteps[] = {-3600, 3600, -120};
    const long step = kSteps[a % 3];
    // A provider whose new sessions are recorded and go to the server, found
    // by their row (Copilot's rows carry ids of the program's own).
    const ProviderInfo* p = nullptr;
    for (std::size_t i = 0; i < kProviders.size() && !p; ++i) {
        const auto& c = kProviders[(a / 3 + i) % kProviders.size()];
        if (enabled_[c.id] && !stopped_.count(c.id) && !uploads_off_.count(c.id) && c.id != std::string("github-copilot") &&
            (c.id != std::string("claude-code") || !selection_))
            p = &c;
    }
    auto recording = [&] {
        auto rec = value(host_->request("get_recording_status"));
        return !read_only_ && !disk_full_ && !(rec.is_object() && rec.value("paused", false));
    };
    const bool checked = p && recording();
    std::vector<std::size_t> written;  // in files_, which grows
    bool waiting = false;
    if (checked) {
        // An upload refused just before the step waits for its retry.
        const long refused = server_.errors_given();
        server_.fail_for(std::chrono::seconds(60), 500);
        write_new(new_file(p->id, a / 8));
        written.push_back(files_.size() - 1);
        waiting = wait_until([&] { return server_.errors_given() > refused; }, std::chrono::seconds(60));
        server_.fail_for({}, 200);
    }
    clock_offset_ += step;
    // Renamed into place: the host never reads half of it.
    const fs::path next = clock_file().string() + ".next";
    write_file(next, std::to_string(clock_offset_));
    fs::rename(next, clock_file());
    if (!checked) return say(std::to_string(step) + " s, uploads not checked (nothing records and uploads now)");
    write_new(new_file(p->id, a / 8 + 1));
    written.push_back(files_.size() - 1);
    // The retry is due 15 s after the refusal, the next poll 10 s away: on
    // the wall clock either would be the step's length away (back) or
    // never wait (forward).
    const auto bound = std::chrono::seconds(90);
    std::string missing = "the store could not be read";
    const bool gone = wait_until([&] {
        const auto v = read_store(db());
        if (!v.error.empty()) return false;
        missing.clear();
        for (const auto i : written)
            if (!v.rows.count({files_[i].provider, row_id(files_[i])})) missing += " " + files_[i].path.string();
        if (!missing.empty()) missing = "not recorded:" + missing;
        else if (ready_to_go(v) > 0) missing = "sessions ready for upload not uploaded: " + v.counts;
        return missing.empty();
    }, bound);
    if (!gone)
        seen_.push_back("the clock stepped by " + std::to_string(step) + " s while an upload waited for its retry: " +
                        missing + " within " + std::to_string(bound.count()) + " s of the step");
    say(std::to_string(step) + " s (now " + std::to_string(clock_offset_) + " s), " +
        (waiting ? "an upload refused before it" : "no upload was refused before it") +
        (gone ? ", both sessions uploaded" : ", uploads still waiting"));
}

SessionFile& World::new_file(const std::string& provider, std::uint32_t arg, const fs::path& dir_override) {
    SessionFile f;
    f.provider = provider;
    const int n = ++counter_;
    char id[48];
    f.base = kBase + n * 600;
    f.lines = 2 + static_cast<int>(arg % 3);
    if (provider == "gemini-code" || provider == "github-copilot" || provider == "opencode") {
        std::snprintf(id, sizeof id, "7c1e2d3f-0000-4000-8000-%012d", n);
        f.id = id;
        f.cwd = home_.path() / "work" / "alpha";
        if (provider == "gemini-code") {
            fs::path dir = dir_override.empty() ? gemini_chats() : dir_override;
            f.path = dir / ("session-2025-03-09T10-00-c" + std::to_string(n) + ".json");
        } else if (provider == "github-copilot") {
            fs::path dir = dir_override.empty() ? home_.path() / ".copilot" / "history-session-state" : dir_override;
            f.path = dir / ("session_c" + std::to_string(n) + ".json");
        } else {
            f.id = "ses_c" + std::to_string(n);
            f.path = opencode_root() / "session" / f.store / (f.id + ".json");
        }
    } else if (provider == "codex") {
        std::snprintf(id, sizeof id, "0199a1b2-c3d4-7e5f-8a9b-%012d", n);
        f.id = id;
        f.cwd = home_.path() / "work" / "alpha";
        static const char* const days[] = {"09", "10", "11"};
        const std::string day = days[arg % 3];
        fs::path dir = home_.path() / ".codex" / "sessions" / "2025" / "03" / day;
        if (!dir_override.empty()) dir = dir_override;
        fs::create_directories(dir);
        f.path = dir / ("rollout-2025-03-" + day + "T11-00-00-" + f.id + ".jsonl");
    } else {
        std::snprintf(id, sizeof id, "5d3c2a10-0000-4000-8000-%012d", n);
        f.id = id;
        f.project = kProjects[arg % kProjects.size()];
        f.cwd = home_.path() / "work" / f.project.substr(6);
        fs::path dir = dir_override.empty() ? claude_project_dir(f.project) : dir_override;
        fs::create_directories(dir);
        f.path = dir / (f.id + ".jsonl");
    }
    files_.push_back(f);
    return files_.back();
}

void World::start_watcher(const ProviderInfo& p) {
    // As the window does: the selection, or every project the scan finds.
    std::vector<std::string> projects;
    if (p.id == std::string("claude-code") && selection_) {
        projects = *selection_;
    } else {
        auto scanned = value(host_->request("scan_projects_command", {{"providerId", p.id}, {"directory", std::string("~/") + p.home}}));
        if (scanned.is_array())
            for (const auto& s : scanned) projects.push_back(s.value(p.project_paths ? "path" : "name", ""));
    }
    auto a = host_->request(std::string("start_") + p.stem + "_watcher", {{"projects", projects}});
    if (a.value("ok", false) != true) log.push_back(std::string("start_") + p.stem + "_watcher: " + a.dump());
}

void World::append_lines(SessionFile& f, int more) {
    const int before_lines = f.lines;
    const std::string before = text_of(f);
    f.lines += more;
    if (f.provider == "opencode")
        write_opencode(f, before_lines);
    else if (whole_document(f.provider))
        write_whole(f.written(), text_of(f), 0);  // the document grows over its old bytes
    else
        write_whole(f.written(), text_of(f).substr(before.size()), O_APPEND);
}

void World::remove_opencode(const SessionFile& f) {
    std::error_code ec;
    for (int i = 0; i < f.lines; ++i) fs::remove_all(opencode_root() / "part" / ("msg_" + f.id + "_" + std::to_string(i)), ec);
    fs::remove_all(opencode_root() / "message" / f.id, ec);
}

void World::remap(const fs::path& from, const fs::path& to) {
    const std::string prefix = from.string() + "/";
    auto moved = [&](fs::path& p) {
        if (p.string().rfind(prefix, 0) == 0) p = to / p.string().substr(prefix.size());
    };
    for (auto& f : files_) {
        moved(f.path);
        for (auto& t : f.twins) moved(t.path);
        if (f.provider == "claude-code") f.project = f.path.parent_path().filename().string();
    }
}

// Where the user keeps what they moved out of the tools' trees (another
// disk, a dotfiles folder): somewhere no watcher looks.
fs::path World::elsewhere(const std::string& what) const {
    fs::path d = home_.path() / "elsewhere" / what;
    fs::create_directories(d);
    return d;
}

// The folder a session file's provider keeps it in that a user would move
// whole: a project, a day, a project hash, an OpenCode project.
fs::path World::folder_of(const SessionFile& f) const {
    if (f.provider == "gemini-code") return f.path.parent_path().parent_path();  // tmp/<hash>, above chats/
    return f.path.parent_path();
}

void World::apply(const Op& op) {
    const std::uint32_t a = op.arg;
    auto say = [&](const std::string& what) {
        ++acted;
        log.push_back(op.name + ":" + std::to_string(a) + " " + what);
    };
    auto skip = [&](const std::string& why) { log.push_back(op.name + ":" + std::to_string(a) + " did nothing: " + why); };
    auto regular = [](const SessionFile& f) { return !fs::is_symlink(f.path) && f.write_path.empty(); };
    if (op.name == "new") {
        auto& f = new_file(provider_of(a).id, a / 8);
        write_new(f);
        say(f.path.string());
    } else if (op.name == "append") {
        auto* f = pick(a, op.name);
        append_lines(*f, 1 + static_cast<int>(a % 3));
        say(f->written().string());
    } else if (op.name == "rewrite") {
        // Same length, other times, over the same bytes.
        auto* f = pick(a, op.name);
        past_mtime(f->path);
        f->base = fresh_base();
        if (f->provider == "opencode")
            write_opencode(*f, 0);
        else
            write_whole(f->written(), text_of(*f), 0);
        say(f->written().string());
    } else if (op.name == "truncate") {
        auto* f = pick(a, op.name);
        past_mtime(f->path);
        if (f->provider == "opencode") {
            remove_opencode(*f);
            f->base = fresh_base();
            f->lines = 1 + static_cast<int>(a % 4);
            write_opencode(*f, 0);
        } else {
            write_whole(f->written(), "", O_TRUNC);
            f->base = fresh_base();
            f->lines = 1 + static_cast<int>(a % 4);
            write_whole(f->written(), text_of(*f), O_TRUNC);
        }
        say(f->written().string());
    } else if (op.name == "replace") {
        // A new file renamed over the old name: a link there, hard or
        // symbolic, is gone with it.
        auto* f = pick(a, op.name);
        const int before_lines = f->lines;
        f->lines += 1;
        fs::path tmp = f->path;
        tmp += ".tmp";
        if (f->provider == "opencode") {
            write_opencode(*f, before_lines);
            write_whole(tmp, opencode_record(*f), O_TRUNC);
        } else {
            write_whole(tmp, text_of(*f), O_TRUNC);
        }
        fs::rename(tmp, f->path);
        f->write_path.clear();
        say(f->path.string());
    } else if (op.name == "delete") {
        // The session and its copies.
        auto* f = pick(a, op.name);
        std::error_code ec;
        fs::remove(f->path, ec);
        for (const auto& t : f->twins) fs::remove(t.path, ec);
        f->twins.clear();
        if (f->provider == "opencode") remove_opencode(*f);
        f->deleted = true;
        say(f->path.string());
    } else if (op.name == "copy_many") {
        // Written elsewhere, then copied into the watched folder one after another.
        std::vector<const ProviderInfo*> meeting;
        for (const auto& p : kProviders)
            if (meets(p.id, op.name)) meeting.push_back(&p);
        const auto& p = *meeting[a % meeting.size()];
        fs::path stage = home_.path() / "stage";
        fs::create_directories(stage);
        const int n = 10 + static_cast<int>(a % 30);
        std::vector<std::pair<fs::path, fs::path>> moves;
        for (int i = 0; i < n; ++i) {
            auto& f = new_file(p.id, a + static_cast<std::uint32_t>(i) * 7);
            fs::path staged = stage / f.path.filename();
            write_whole(staged, text_of(f), O_TRUNC);
            moves.emplace_back(staged, f.path);
        }
        for (auto& [from, to] : moves) {
            fs::copy_file(from, to, fs::copy_options::overwrite_existing);
            fs::remove(from);
        }
        say(std::to_string(n) + " " + p.id + " files");
    } else if (op.name == "move") {
        // To another project folder (Claude Code, OpenCode) or day folder (Codex).
        auto* f = pick(a, op.name);
        fs::path dest;
        if (f->provider == "codex") {
            const std::string day = f->path.parent_path().filename().string();
            std::string to = kCodexDays[(a / 7) % kCodexDays.size()];
            if (to == day) to = kCodexDays[(a / 7 + 1) % kCodexDays.size()];
            dest = f->path.parent_path().parent_path() / to / f->path.filename();
        } else if (f->provider == "opencode") {
            f->store = f->store == "p1" ? "p2" : "p1";
            if (f->store == "p2") OpenCodeTree(opencode_root()).project("p2", (home_.path() / "work" / "beta").string());
            dest = opencode_root() / "session" / f->store / f->path.filename();
        } else {
            std::string to = kProjects[(a / 7) % kProjects.size()];
            if (to == f->project) to = kProjects[(a / 7 + 1) % kProjects.size()];
            dest = claude_project_dir(to) / f->path.filename();
            f->project = to;
        }
        fs::create_directories(dest.parent_path());
        fs::rename(f->path, dest);
        say(f->path.string() + " -> " + dest.string());
        f->path = dest;
    } else if (op.name == "rename_project") {
        // A Claude Code project folder, or a Codex day folder, renamed to a name not in use.
        auto* f = pick(a, op.name);
        const fs::path from = f->path.parent_path();
        std::vector<std::string> unused;
        for (const auto& n : f->provider == "codex" ? kCodexDays : kProjects)
            if (!fs::exists(from.parent_path() / n) && !fs::is_symlink(from.parent_path() / n)) unused.push_back(n);
        if (unused.empty()) return skip("no unused name");
        const fs::path to = from.parent_path() / unused[(a / 5) % unused.size()];
        fs::rename(from, to);
        remap(from, to);
        say(from.string() + " -> " + to.string());
    } else if (op.name == "link_file") {
        // The file moved elsewhere and a link left in its place; the tool
        // goes on writing through the link.
        auto* f = pick(a, op.name, regular);
        if (!f) return skip("no file without a link");
        const fs::path target = elsewhere("files") / (std::to_string(++counter_) + "-" + f->path.filename().string());
        fs::rename(f->path, target);
        fs::create_symlink(target, f->path);
        two_turns(*f, a);
        say(f->path.string() + " -> " + target.string());
    } else if (op.name == "link_dir") {
        // A project or day folder moved elsewhere and a link left in its
        // place; sessions go on in it and a new one starts there.
        auto* f = pick(a, op.name, [this](const SessionFile& g) { return !fs::is_symlink(folder_of(g)); });
        if (!f) return skip("every folder is a link already");
        const fs::path dir = folder_of(*f);
        const fs::path target = elsewhere("folders") / (std::to_string(++counter_) + "-" + dir.filename().string());
        fs::rename(dir, target);
        fs::create_symlink(target, dir);
        two_turns(*f, a);
        const std::string provider = f->provider, store = f->store, project = f->project;
        const fs::path where = f->path.parent_path();
        const fs::path cwd = f->cwd;
        auto& g = new_file(provider, a / 8, where);
        if (provider == "claude-code") {
            g.project = project;
            g.cwd = cwd;
        }
        if (provider == "opencode") {
            g.store = store;
            g.path = opencode_root() / "session" / store / g.path.filename();
        }
        write_new(g);
        say(dir.string() + " -> " + target.string() + ", new " + g.path.string());
    } else if (op.name == "hard_link") {
        // A second name for the file outside the tree (a backup tool, a
        // sync folder), and the tool writing through that name.
        auto* f = pick(a, op.name, regular);
        if (!f) return skip("no file without a link");
        const fs::path other = elsewhere("hard") / (std::to_string(++counter_) + "-" + f->path.filename().string());
        fs::create_hard_link(f->path, other);
        f->write_path = other;
        two_turns(*f, a);
        say(f->path.string() + " = " + other.string());
    } else if (op.name == "copy_project") {
        // A Claude Code project folder copied beside itself, times kept (a
        // backup, a copied home), and one session going on in one of the two.
        auto* f = pick(a, op.name);
        wait_recorded(*f);
        const fs::path from = f->path.parent_path();
        fs::path to = from;
        to += "-copy" + std::to_string(++counter_);
        fs::create_directories(to);
        std::error_code ec;
        for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
            if (!it->is_regular_file()) continue;
            fs::copy_file(it->path(), to / it->path().filename());
            fs::last_write_time(to / it->path().filename(), fs::last_write_time(it->path()));
        }
        for (auto& g : files_) {
            if (g.deleted || g.provider != "claude-code") continue;
            std::vector<SessionFile::Twin> more;
            if (g.path.parent_path() == from) more.push_back({to / g.path.filename(), g.base, g.lines});
            for (const auto& t : g.twins)
                if (t.path.parent_path() == from) more.push_back({to / t.path.filename(), t.base, t.lines});
            g.twins.insert(g.twins.end(), more.begin(), more.end());
        }
        // f's own copy is the last twin it got: the session goes on there,
        // or in the original with the backup beside it.
        if (a % 2 == 0) {
            auto& twin = f->twins.back();
            std::swap(f->path, twin.path);
            f->project = to.filename().string();
            f->write_path.clear();
        }
        two_turns(*f, a);
        say(from.string() + " -> " + to.string() + ", continued " + f->path.string());
    } else if (op.name == "watcher_stop") {
        const auto& p = provider_of(a);
        host_->request(std::string("stop_") + p.stem + "_watcher");
        stopped_.insert(p.id);
        say(p.id);
    } else if (op.name == "watcher_start") {
        // One of the stopped watchers; with none stopped, one stopped and started again.
        std::vector<const ProviderInfo*> stopped;
        for (const auto& p : kProviders)
            if (stopped_.count(p.id)) stopped.push_back(&p);
        const auto& p = stopped.empty() ? provider_of(a) : *stopped[a % stopped.size()];
        if (stopped.empty()) host_->request(std::string("stop_") + p.stem + "_watcher");
        stopped_.erase(p.id);
        start_watcher(p);
        say(p.id);
    } else if (op.name == "provider_off" || op.name == "provider_on") {
        const bool on = op.name == "provider_on";
        // One whose state it changes.
        std::vector<const ProviderInfo*> other;
        for (const auto& p : kProviders)
            if (enabled_[p.id] != on) other.push_back(&p);
        if (other.empty()) return skip(on ? "every provider is on" : "every provider is off");
        const auto& p = *other[a % other.size()];
        switch_provider(p, on);
        say(p.id);
    } else if (op.name == "gemini_switch") {
        // Off and on again in its page, or on if it was off.
        const auto& p = info("gemini-code");
        if (enabled_[p.id]) {
            switch_provider(p, false, true);
            // Off across a start, as a user who turned it off days ago.
            stop_host();
            start_host();
            stopped_.clear();
        }
        switch_provider(p, true, true);
        say("");
    } else if (op.name == "select" || op.name == "select_absent" || op.name == "select_all") {
        {
            if (op.name == "select_all") {
                selection_.reset();
            } else {
                auto folders = claude_project_folders();
                std::vector<std::string> chosen;
                // With an absent folder, now and then that one alone.
                const bool alone = op.name == "select_absent" && a % 3 == 0;
                for (std::size_t i = 0; i < folders.size() && !alone; ++i)
                    if ((a >> i) & 1 || i == 0) chosen.push_back(folders[i]);
                if (op.name == "select_absent")
                    for (const auto& p : kProjects)
                        if (std::find(folders.begin(), folders.end(), p) == folders.end()) {
                            chosen.push_back(p);
                            break;
                        }
                if (chosen.empty()) return skip("no project to select");
                selection_ = chosen;
            }
            const ojson cfg = config_of("claude-code");
            save_provider_config("claude-code", cfg);
            if (enabled_["claude-code"]) start_watcher(info("claude-code"));
            stopped_.erase("claude-code");
            say(cfg["selectedProjects"].dump());
        }
    } else if (op.name == "pause") {
        // A user between two things: long enough for the polling watchers to look.
        std::this_thread::sleep_for(std::chrono::milliseconds(500 + a % 4000));
        say("");
    } else if (op.name == "idle") {
        // The user away until what is ready has gone to the server (a minute at most).
        const bool gone = wait_until([&] {
            const auto v = read_store(db());
            return v.error.empty() && ready_to_go(v) == 0;
        }, std::chrono::seconds(60));
        say(gone ? "until the uploads went" : "a minute, uploads still waiting");
    } else if (op.name == "history_import") {
        // As the window's Import: the scan, which records, then the sync,
        // which queues what it found for upload.
        const auto& p = provider_of(a);
        auto scan = host_->request("scan_historical_sessions", {{"providerId", p.id}}, std::chrono::seconds(180));
        auto sync = host_->request("sync_historical_sessions", {{"providerId", p.id}}, std::chrono::seconds(180));
        auto said = [](const ojson& r) {
            if (!r.value("ok", false)) return r.value("error", r.dump());
            return r["value"].is_array() ? std::to_string(r["value"].size()) + " found" : std::string("ok");
        };
        say(std::string(p.id) + " scan " + said(scan) + ", sync " + said(sync));
    } else if (op.name == "restart") {
        stop_host();
        start_host();
        stopped_.clear();
        say("");
    } else if (op.name == "kill9") {
        kill_host();
        start_host();
        say("");
    } else if (op.name == "hold") {
        // Another program's write transaction on the store; the host makes
        // a removed store again, so it is waited for.
        release_holder();
        if (read_only_) return skip("the store is read-only");
        if (!wait_until([&] { return fs::exists(db()); }, std::chrono::seconds(10))) {
            fail("hold: no store to hold at " + db().string() + " 10 s on");
            return;
        }
        const auto hold_for = std::chrono::milliseconds(500 + (a % 8) * 1000);
        fs::path path = db();
        holder_error_.clear();
        holder_ = std::thread([this, path, hold_for] {
            sqlite3* conn = nullptr;
            if (sqlite3_open_v2(path.c_str(), &conn, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
                sqlite3_busy_timeout(conn, 10'000);
                if (sqlite3_exec(conn, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK) {
                    std::this_thread::sleep_for(hold_for);
                    sqlite3_exec(conn, "COMMIT", nullptr, nullptr, nullptr);
                } else {
                    holder_error_ = std::string("BEGIN IMMEDIATE: ") + sqlite3_errmsg(conn);
                }
            } else {
                holder_error_ = std::string("open: ") + (conn ? sqlite3_errmsg(conn) : "?");
            }
            sqlite3_close(conn);
        });
        say(std::to_string(hold_for.count()) + " ms");
    } else if (op.name == "store_readonly") {
        // The host honours file modes (it runs without root's override).
        // The database, its folder, or both.
        std::error_code ec;
        const auto ro = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
        if (a % 3 != 1) fs::permissions(db(), ro, ec);
        if (a % 3 != 0)
            fs::permissions(db_dir_, ro | fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec, ec);
        read_only_ = true;
        say(a % 3 == 0 ? "the database" : a % 3 == 1 ? "its folder" : "both");
    } else if (op.name == "store_writable") {
        if (!read_only_) return skip("the store is writable");
        // As a user does it: the folder and the database, not its companions.
        std::error_code ec;
        fs::permissions(db_dir_, fs::perms::owner_write, fs::perm_options::add, ec);
        fs::permissions(db(), fs::perms::owner_write, fs::perm_options::add, ec);
        read_only_ = false;
        say("");
    } else if (op.name == "disk_full") {
        if (!mounted_) return skip("no small disk");
        std::string chunk(1 << 16, 'x');
        int fd = ::open((db_dir_ / "filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd >= 0) {
            while (::write(fd, chunk.data(), chunk.size()) > 0) {
            }
            ::close(fd);
        }
        disk_full_ = true;
        say("");
    } else if (op.name == "disk_free") {
        if (!disk_full_) return skip("the disk is not full");
        fs::remove(db_dir_ / "filler");
        disk_full_ = false;
        say("");
    } else if (op.name == "rm_korvel") {
        static const char* parts[] = {"", "providers/copilot", "providers", "cache", "logs"};
        const char* part = parts[a % 5];
        std::error_code ec;
        fs::remove_all(*part ? home_.korvel() / part : home_.korvel(), ec);
        // The settings went with it: a start finds every provider off and
        // nobody signed in, until they are put back (at the end).
        if (a % 5 == 0 || a % 5 == 2) settings_lost_ = true;
        say(std::string("~/.korvel/") + part);
    } else if (op.name == "rm_cache") {
        // The transcript cache, or one provider's folder in it (a cleaner, a
        // user making room).
        static const char* parts[] = {"cache", "cache/gemini-code", "cache/opencode"};
        std::error_code ec;
        fs::remove_all(home_.korvel() / parts[a % 3], ec);
        say(std::string("~/.korvel/") + parts[a % 3]);
    } else if (op.name == "settings_zero") {
        // What a crash leaves of a settings file written without a sync: its
        // length in zero bytes, found at the next start.
        const auto& p = provider_of(a);
        const fs::path file = home_.korvel() / "providers" / (std::string(p.id) + ".json");
        std::error_code ec;
        const auto size = fs::file_size(file, ec);
        if (ec || settings_lost_) return skip("no settings file");
        stop_host();
        write_whole(file, std::string(size, '\0'), O_TRUNC);
        // Set aside at the start, the defaults record and upload nothing
        // until the user saves the provider's settings again.
        if (fault_on("damaged-settings")) uploads_off_.insert(p.id);
        start_host();
        say(p.id);
    } else if (op.name == "second_host") {
        second_ = std::make_unique<Headless>(home_.path(), host_env(), true);
        const int status = second_->wait_exit(std::chrono::seconds(30));
        if (status != 1) fail("a second host ran beside the first (exit status " + std::to_string(status) + ")");
        second_.reset();
        say(std::to_string(status));
    } else if (op.name == "db_remove") {
        moved_rows_.clear();  // the user put another store there
        std::error_code ec;
        fs::remove(db(), ec);
        if (a % 2) {
            fs::remove(db_dir_ / "korvel.db-wal", ec);
            fs::remove(db_dir_ / "korvel.db-shm", ec);
        }
        say(a % 2 ? "with its companions" : "");
    } else if (op.name == "db_backup") {
        // A user's backup, restored later by db_replace.
        if (!backup(db_dir_ / "korvel.db.bak")) return skip("no store to copy");
        say("");
    } else if (op.name == "db_replace") {
        moved_rows_.clear();  // the user put another store there
        // The backup, or else a copy made now, renamed over the database.
        fs::path from = db_dir_ / "korvel.db.bak";
        const bool old = fs::exists(from);
        if (!old) {
            from = db_dir_ / "korvel.db.restore";
            if (!backup(from)) return skip("no store to copy");
        }
        std::error_code ec;
        fs::rename(from, db(), ec);
        say(old ? "the older backup" : "a copy made now");
    } else if (op.name == "kill9_restore") {
        moved_rows_.clear();  // the user put another store there
        kill9_restore(a, say, skip);
    } else if (op.name == "db_second_reader") {
        moved_rows_.clear();  // the user put another store there
        // The user's backup renamed over the store while it runs, then
        // another program (a database browser, a backup tool) opening it at once.
        if (!age_since_backup(a)) return skip("no store to copy");
        fs::rename(db_dir_ / "korvel.db.bak", db());
        const std::string error = run_sql(db(), "SELECT count(*) FROM agent_sessions");
        say(error.empty() ? "read" : "not read: " + error);
    } else if (op.name == "db_move_link") {
        // The store moved to another disk while running and a link left in
        // its place (as `mv` then `ln -s` do): a copy, then the old name removed.
        if (fs::is_symlink(db()) || !fs::exists(db())) return skip("no store file to move");
        const fs::path to = elsewhere("disk") / ("korvel-" + std::to_string(++counter_) + ".db");
        // What it holds now it holds after the move, deleted files' rows too.
        for (const auto& [key, rows] : read_store(db()).rows)
            if (key.first != "github-copilot") moved_rows_.insert(key);
        fs::copy_file(db(), to);
        fs::remove(db());
        fs::create_symlink(to, db());
        say(to.string());
    } else if (op.name == "clock_step") {
        clock_step(a, say);
    } else if (op.name == "server_errors") {
        // The upload server failing its next requests, then answering again.
        static const int statuses[] = {500, 502, 503, 429};
        const auto span = std::chrono::seconds(1 + a % 8);
        server_.fail_for(span, statuses[a % 4]);
        say(std::to_string(span.count()) + " s of " + std::to_string(statuses[a % 4]));
    } else if (op.name == "server_outage") {
        // Down until a session has spent its tries (a few minutes at most).
        server_.fail_for(std::chrono::seconds(300), 503);
        const bool spent = wait_until([&] { return !read_store(db()).failed.empty(); }, std::chrono::seconds(300));
        // Each failed session's tries as the queue counts them are the tries the server refused.
        if (fault_on("try-counts")) {
            const auto refused = server_.refused();
            const auto items = value(host_->request("get_upload_queue_items"));
            for (const auto& item : items.value("failed", ojson::array())) {
                const std::string sid = item.value("session_id", ojson()).is_string() ? item["session_id"].get<std::string>() : "";
                const auto it = refused.find(sid);
                const long tries = it == refused.end() ? 0 : it->second;
                if (item.value("retry_count", -1L) != tries)
                    seen_.push_back("upload queue: " + sid + " failed with retry_count " + item["retry_count"].dump() + " after " +
                         std::to_string(tries) + " tries the server refused");
            }
        }
        server_.fail_for({}, 200);
        say(spent ? "until an upload failed" : "for 300 s, no upload failed");
    } else {
        throw std::runtime_error("unknown operation " + op.name);
    }
}

// Waits (10 s at most) until the session's row holds its last message, so
// that what follows is a later write, as a tool's next turn is.
void World::wait_recorded(const SessionFile& f) {
    const std::int64_t start = f.base * 1000, end = (f.base + f.lines - 1) * 1000;
    wait_until([&] {
        const auto v = read_store(db());
        for (const auto& [key, rows] : v.rows)
            if (key.first == f.provider && (f.provider == "github-copilot" || key.second == row_id(f)))
                for (const auto& r : rows)
                    if (r.start == start && r.end == end) return true;
        return false;
    }, std::chrono::seconds(10));
}

// The tool writing on: a turn, and once the store has it (or 10 s on), another.
void World::two_turns(SessionFile& f, std::uint32_t a) {
    append_lines(f, 1 + static_cast<int>(a % 3));
    wait_recorded(f);
    append_lines(f, 1);
}

// Whether the providers page starts and stops this provider's watcher when
// its switch is turned, as its watcher controls in ui/src say.
bool page_controls_watcher(const ProviderInfo& p) {
    static const std::string controls = [] {
        std::ifstream in(fs::path(KORVEL_SOURCE_DIR) / "ui/src/features/providers/api/watcherControl.ts");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }();
    if (controls.empty()) {
        World::note("the page's watcher controls cannot be read: every switch starts its watcher");
        return true;
    }
    return controls.find(std::string("'start_") + p.stem + "_watcher'") != std::string::npos;
}

void World::switch_provider(const ProviderInfo& p, bool on, bool as_page) {
    // As the window does: the settings saved, then the watcher started or
    // stopped where the page does that for this provider. While the Gemini
    // switch's fault is not mended, only gemini_switch goes by the page and
    // other switches start the watcher by hand, so that the fixed seeds see
    // the other faults.
    enabled_[p.id] = on;
    save_provider_config(p.id, config_of(p.id));
    uploads_off_.erase(p.id);
    as_page = as_page || fault_on("gemini-switch");
    if (!as_page || page_controls_watcher(p)) {
        if (on)
            start_watcher(p);
        else
            host_->request(std::string("stop_") + p.stem + "_watcher");
    }
    stopped_.erase(p.id);
}

// The user's backup (the one they made, or one made now), and the store in
// use since: many sessions recorded, a checkpoint (another program's, as any
// may run, or the host's own), and one more that stays in the log.
bool World::age_since_backup(std::uint32_t a) {
    const fs::path bak = db_dir_ / "korvel.db.bak";
    if (!fs::exists(bak) && !backup(bak)) return false;
    const auto& p = kProviders[a % 2];  // Claude Code or Codex: rows found by their ids
    for (int i = 0; i < 24; ++i) write_new(new_file(p.id, a + static_cast<std::uint32_t>(i)));
    wait_recorded(files_.back());
    run_sql(db(), "PRAGMA wal_checkpoint(PASSIVE)");
    auto& f = new_file(p.id, a);
    write_new(f);
    wait_recorded(f);
    return true;
}

void World::kill9_restore(std::uint32_t a, const std::function<void(const std::string&)>& say,
                          const std::function<void(const std::string&)>& skip) {
    // After a crash (kill -9, a power cut) the host's log stays beside the
    // store; then the user puts back an earlier copy, or a good store meets
    // another store's log.
    const fs::path bak = db_dir_ / "korvel.db.bak";
    if (a % 3 != 2) {
        if (!age_since_backup(a)) return skip("no store to copy");
    } else {
        // Another store: the user's copy, written on by another host.
        if (!fs::exists(bak) && !backup(bak)) return skip("no store to copy");
        auto& g = new_file(provider_of(a).id, a / 8);
        write_new(g);
        wait_recorded(g);
    }
    const SessionFile& f = files_.back();
    kill_host();
    std::error_code ec;
    if (a % 3 == 0) {
        fs::rename(bak, db(), ec);
        say("the user's copy renamed over it; a new session " + f.path.string());
    } else if (a % 3 == 1) {
        write_whole(db(), read_file(bak), O_TRUNC);  // cp over it: the same file, other bytes
        say("the user's copy written over it; a new session " + f.path.string());
    } else {
        // The store made whole first (its own log applied), then the log of
        // another store with other rows put beside it.
        run_sql(db(), "PRAGMA wal_checkpoint(TRUNCATE)");
        const fs::path other = elsewhere("other-store") / ("korvel-" + std::to_string(++counter_) + ".db");
        fs::copy_file(bak, other);
        sqlite3* conn = nullptr;
        bool made = sqlite3_open_v2(other.c_str(), &conn, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
                    sqlite3_exec(conn,
                                 "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; "
                                 "DELETE FROM agent_sessions WHERE rowid % 2 = 0; "
                                 "UPDATE agent_sessions SET file_size = file_size + 1",
                                 nullptr, nullptr, nullptr) == SQLITE_OK;
        fs::path other_log = other;
        other_log += "-wal";
        if (made && fs::exists(other_log)) {
            fs::copy_file(other_log, db_dir_ / "korvel.db-wal", fs::copy_options::overwrite_existing, ec);
            fs::remove(db_dir_ / "korvel.db-shm", ec);
        }
        sqlite3_close(conn);
        if (!made || ec) {
            start_host();
            return skip("no other store's log made");
        }
        say("another store's log beside it; a new session " + f.path.string());
    }
    start_host();
}

void World::restore() {
    release_holder();
    server_.fail_for({}, 200);
    if (read_only_) apply({"store_writable", 0});
    if (disk_full_) apply({"disk_free", 0});
    if (!host_) start_host();
    if (settings_lost_) {
        // Signed in again and every provider turned on again, from the window.
        settings_lost_ = false;
        auto a = host_->request("save_config_command", {{"config", to_json(signed_in())}});
        if (a.value("ok", false) != true) fail("save_config_command failed: " + a.dump());
        for (const auto& p : kProviders) switch_provider(p, true);
    }
    for (const auto& p : kProviders) {
        if (!enabled_[p.id]) switch_provider(p, true);
        if (stopped_.erase(p.id)) start_watcher(p);
    }
}

std::string show(const std::optional<std::int64_t>& t) { return t ? std::to_string(*t) : "NULL"; }

std::optional<std::string> World::settle_and_check() {
    if (failure) return failure;
    restore();
    if (failure) return failure;

    // Every provider the check keeps on either runs, and then records a new
    // session within the settle time, or says why not.
    std::set<std::string> probed;
    std::vector<std::string> diff;
    auto status_reason = [&]() -> std::optional<std::string> {
        auto rec = value(host_->request("get_recording_status"));
        if (rec.is_object() && rec.value("paused", false)) return "recording paused: " + rec.dump();
        auto notice = value(host_->request("get_store_notice"));
        if (!notice.is_null()) return "store notice: " + notice.dump();
        return std::nullopt;
    };
    std::map<std::string, fs::path> awaited;  // provider: the absent folder its status waits for
    auto expand_home = [&](std::string text) {
        if (text.rfind("~/", 0) == 0) text = (home_.path() / text.substr(2)).string();
        return fs::path(text);
    };
    // A selected project whose folder is there, where a watcher that waits
    // for another one still records.
    auto present_selected = [&]() -> std::optional<std::string> {
        if (!selection_) return std::nullopt;
        for (const auto& p : *selection_)
            if (fs::is_directory(claude_project_dir(p))) return p;
        return std::nullopt;
    };
    auto check = [&]() {
        diff.clear();
        for (const auto& p : kProviders) {
            if (!enabled_[p.id]) continue;
            auto st = value(host_->request(std::string("get_") + p.stem + "_watcher_status"));
            const bool running = st.value("is_running", false);
            if (st.contains("waiting_for") && st["waiting_for"].is_string()) {
                // Excused only for what is truly absent.
                const fs::path w = expand_home(st["waiting_for"].get<std::string>());
                if (fs::exists(w))
                    diff.push_back(std::string(p.id) + ": waits for " + w.string() + ", which is there: " + st.dump());
                else if (awaited.emplace(p.id, w).second)
                    log.push_back(std::string(p.id) + " waits for " + w.string());
            }
            const auto present = p.id == std::string("claude-code") ? present_selected() : std::nullopt;
            if (running || (awaited.count(p.id) && present)) {
                if (!running && fault_on("status-per-project"))
                    diff.push_back(std::string(p.id) + ": says it does not run, waiting for " + awaited[p.id].string() +
                                   ", while it follows " + *present + ", which is there: " + st.dump());
                if (probed.count(p.id)) continue;
                auto& f = new_file(p.id, static_cast<std::uint32_t>(counter_));
                // Into a project the selection follows, one that is there if any.
                if (p.id == std::string("claude-code") && selection_ && !followed(f)) {
                    f.project = present.value_or(selection_->front());
                    f.cwd = home_.path() / "work" / f.project.substr(6);
                    fs::create_directories(claude_project_dir(f.project));
                    f.path = claude_project_dir(f.project) / f.path.filename();
                }
                write_new(f);
                probed.insert(p.id);
                log.push_back(std::string("probe ") + f.path.string());
            } else if (awaited.count(p.id)) {
                // Nothing of it to record until that folder is there.
            } else if (auto why = status_reason()) {
                // Not excused for good: the pause should end now the conditions are gone.
                diff.push_back(std::string(p.id) + ": watcher not running; " + *why);
            } else {
                diff.push_back(std::string(p.id) + ": watcher not running and nothing says why: " + st.dump());
            }
        }
        if (auto why = status_reason(); why && why->rfind("recording paused", 0) == 0)
            diff.push_back(*why + " after its cause was removed");
        StoreView v = read_store(db());
        if (!v.error.empty()) {
            diff.push_back(v.error);
            return false;
        }
        // Copilot rows carry the program's snapshot ids: they are found by
        // their start, which no two sessions of the check share.
        std::map<std::int64_t, std::vector<const Row*>> copilot_by_start;
        std::set<std::pair<std::string, std::string>> ours;
        for (const auto& [key, rows] : v.rows)
            if (key.first == "github-copilot")
                for (const auto& r : rows) copilot_by_start[r.start.value_or(-1)].push_back(&r);
        const fs::path snapshots = home_.korvel() / "providers" / "copilot" / "snapshots";
        const auto told = server_.paths();
        for (const auto& f : files_) {
            std::vector<const Row*> found;
            if (f.provider == "github-copilot") {
                if (auto it = copilot_by_start.find(f.base * 1000); it != copilot_by_start.end()) found = it->second;
            } else {
                const std::pair<std::string, std::string> key{f.provider, row_id(f)};
                ours.insert(key);
                if (auto it = v.rows.find(key); it != v.rows.end())
                    for (const auto& r : it->second) found.push_back(&r);
            }
            const std::string name = f.provider + " " + f.path.string();
            if (found.size() > 1) {
                std::string paths;
                for (const auto* r : found) paths += " " + r->path;
                diff.push_back(name + ": " + std::to_string(found.size()) + " rows:" + paths);
                continue;
            }
            if (f.deleted || !followed(f)) continue;
            if (found.empty()) {
                diff.push_back(name + ": no row");
                continue;
            }
            const Row& r = *found[0];
            fs::path want = recorded_path(f);
            // Copilot's snapshot is the program's own, named by an id of its
            // own: any snapshot file, as long as it holds the session.
            if (f.provider == "github-copilot") {
                const fs::path rp(r.path);
                want = rp.parent_path() == snapshots && rp.extension() == ".jsonl" ? rp : snapshots / "<id>.jsonl";
            }
            // A copy of the file holding the same content may be the row's.
            for (const auto& t : f.twins)
                if (r.path == t.path.string() && t.base == f.base && t.lines == f.lines) want = t.path;
            std::error_code ec;
            const auto size = static_cast<std::int64_t>(fs::file_size(want, ec));
            const std::int64_t start = f.base * 1000, end = (f.base + f.lines - 1) * 1000;
            if (r.path != want.string() || ec || r.size != size || r.start != start || r.end != end) {
                diff.push_back(name + ": expected path " + want.string() + (ec ? " (missing)" : "") + " size " +
                               std::to_string(size) + " start " + std::to_string(start) + " end " + std::to_string(end) +
                               ", row has " + r.path + " size " + std::to_string(r.size) + " start " + show(r.start) +
                               " end " + show(r.end));
            }
            // The server is told where the session is now.
            if (auto it = told.find(f.id);
                fault_on("server-moves") && want == f.path && it != told.end() && it->second != r.path)
                diff.push_back(name + ": the server holds the path " + it->second + " for it, the row " + r.path);
            // The program's copy of a tool's file holds what the tool's file
            // says now: each of its messages and no more.
            if (want != f.path && !ec) {
                const std::string copy = read_file(want);
                for (int i = 0; i <= f.lines; ++i)
                    if ((copy.find(line_mark(f, i)) != std::string::npos) != (i < f.lines)) {
                        diff.push_back(name + ": the program's copy " + want.string() + (i < f.lines ? " lacks" : " has") +
                                       " message " + std::to_string(i) + " of " + std::to_string(f.lines));
                        break;
                    }
            }
        }
        for (const auto& [key, rows] : v.rows) {
            if (key.first == "github-copilot") continue;
            if (!ours.count(key)) diff.push_back(key.first + " " + key.second + ": a row no session of the check explains: " + rows[0].path);
        }
        for (const auto& [start, rows] : copilot_by_start) {
            bool known = false;
            for (const auto& f : files_) known = known || (f.provider == "github-copilot" && f.base * 1000 == start);
            if (!known) diff.push_back("github-copilot: a row no session of the check explains: " + rows[0]->path);
        }
        if (v.integrity != "ok") diff.push_back("integrity_check: " + v.integrity);
        diff.insert(diff.end(), seen_.begin(), seen_.end());
        if (fault_on("store-moved"))
            for (const auto& key : moved_rows_)
                if (!v.rows.count(key)) diff.push_back(key.first + " " + key.second + ": its row was lost with the move of the store");
        // A store moved behind a link: its log is not stranded beside the link.
        if (std::error_code ec; fs::is_symlink(db()) && fault_on("store-moved") &&
                                fs::file_size(db_dir_ / "korvel.db-wal", ec) > 0 && !ec)
            diff.push_back("the store's log is left in " + db_dir_.string() + " beside the link to " +
                           fs::read_symlink(db()).string());
        for (const auto& t : server_.twice()) diff.push_back("uploaded twice: " + t);
        // Signed in and uploading everything: what is ready goes.
        if (const long ready = ready_to_go(v); ready > 0)
            diff.push_back(std::to_string(ready) + " sessions ready for upload not uploaded: " + v.counts);
        if (v.counts != v.recount) diff.push_back("upload_counts " + v.counts + "but a recount gives " + v.recount);
        // Only passing failures were given (5xx, 429): once the server
        // answers, no session stays failed.
        if (server_.errors_given() > 0 && fault_on("upload-recovery"))
            for (const auto& fl : v.failed)
                if (fault_on("linked-uploads") || fl.find("Session file validation failed") == std::string::npos)
                    diff.push_back("upload failed while the server answers again: " + fl);
        return diff.empty();
    };
    // Each look asks the host and reads the store: a few a second at most.
    for (const auto until = Steady::now() + kSettle; !check();) {
        if (Steady::now() > until) {
            std::string out = "the store did not agree with the files within " + std::to_string(kSettle.count()) + " s:";
            for (const auto& d : diff) out += "\n    " + d;
            return out;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    log.push_back(std::to_string(server_.uploads()) + " transcripts uploaded");
    return std::nullopt;
}

// ---------------------------------------------------------------------------

struct OpKind {
    const char* name;
    int weight;
    const char* fault;  // null: no fault of today's code known
};
const std::vector<OpKind> kOps = {
    {"new", 6, nullptr},
    {"append", 8, nullptr},
    {"rewrite", 3, nullptr},
    {"truncate", 3, nullptr},
    {"replace", 3, nullptr},
    {"delete", 2, nullptr},
    {"copy_many", 1, nullptr},
    {"move", 2, "moved-files"},
    {"rename_project", 2, "moved-files"},
    {"watcher_stop", 2, "watcher-catch-up"},
    {"watcher_start", 2, nullptr},
    {"provider_off", 1, "watcher-catch-up"},
    {"provider_on", 1, nullptr},
    // A project taken out of the selection and put back: its changes meanwhile.
    {"select", 1, "watcher-catch-up"},
    {"select_absent", 1, "selected-absent"},
    {"select_all", 1, nullptr},
    {"pause", 2, nullptr},
    {"history_import", 1, nullptr},
    {"restart", 1, nullptr},
    {"kill9", 1, nullptr},
    {"hold", 1, nullptr},
    {"store_readonly", 1, "read-only-companions"},
    {"store_writable", 1, nullptr},
    {"disk_full", 1, nullptr},
    {"disk_free", 1, nullptr},
    {"rm_korvel", 1, "own-folders"},
    {"second_host", 1, nullptr},
    {"db_remove", 1, "store-identity"},
    {"db_backup", 1, nullptr},
    {"db_replace", 1, "store-identity"},
    {"link_file", 2, "links"},
    {"link_dir", 2, "links"},
    {"hard_link", 2, "hard-links"},
    {"copy_project", 1, "copies"},
    {"rm_cache", 1, "lost-cache"},
    {"settings_zero", 1, "damaged-settings"},
    {"gemini_switch", 1, "gemini-switch"},
    {"kill9_restore", 1, "restored-store"},
    {"db_second_reader", 1, "second-reader"},
    {"db_move_link", 1, "store-moved"},
    {"server_errors", 1, "upload-recovery"},
    {"idle", 1, "server-moves"},
    // Minutes long: until an upload has spent its tries.
    {"server_outage", 1, "upload-recovery"},
    {"clock_step", 1, nullptr},
};

std::set<std::string> g_skipped;  // --skip: operations never drawn

// Minutes long each: drawn only with --all, so that ctest's fixed seeds stay
// a few minutes; its kept sequences name it and run once their fault is mended.
const std::set<std::string> kOnlyWithAll = {"server_outage"};

bool drawn(const OpKind& k, bool all) {
    if (g_skipped.count(k.name) || (!all && kOnlyWithAll.count(k.name))) return false;
    return all || !k.fault || !kUnmended.count(k.fault);
}

std::vector<Op> draw(unsigned seed, int length, bool all) {
    std::mt19937 rng(seed);
    std::vector<const OpKind*> kinds;
    std::vector<int> weights;
    for (const auto& k : kOps)
        if (drawn(k, all)) {
            kinds.push_back(&k);
            weights.push_back(k.weight);
        }
    std::discrete_distribution<std::size_t> pick(weights.begin(), weights.end());
    std::vector<Op> out;
    for (int i = 0; i < length; ++i) out.push_back({kinds[pick(rng)]->name, static_cast<std::uint32_t>(rng() % 100000)});
    return out;
}

long g_ops_run = 0, g_ops_acted = 0, g_sequences = 0;

// Runs one sequence in a fresh home; the failure, if any.
std::optional<std::string> run_sequence(unsigned seed, const std::vector<Op>& ops, bool verbose) {
    ++g_sequences;
    try {
        World w(seed);
        std::mt19937 pace(seed ^ 0x9e3779b9u);
        for (const auto& op : ops) {
            if (w.failure) break;
            w.apply(op);
            ++g_ops_run;
            // The moments between operations vary, as a user's do.
            std::this_thread::sleep_for(std::chrono::milliseconds(pace() % 400));
        }
        g_ops_acted += w.acted;
        auto r = w.settle_and_check();
        if (verbose || r)
            for (const auto& l : w.log) std::printf("    | %s\n", l.c_str());
        return r;
    } catch (const std::exception& e) {
        return std::string("the check itself failed: ") + e.what();
    }
}

// The kind of a failure, so that shrinking keeps the fault it started with
// and does not wander off to another one the sequence also meets.
std::string kind_of(const std::string& why) {
    static const char* const kinds[] = {"malformed", "no store file", "cannot open the store", "a second host",
                                        "recording paused", "not running", "rows:", "no row", "expected path",
                                        "uploaded twice", "upload_counts", "integrity_check", "a row no session",
                                        "not uploaded", "upload failed", "lacks message", "has message", "the check itself",
                                        "the host", "hold:", "waits for", "does not run", "the store's log", "lost with the move", "the server holds", "retry_count", "the clock stepped"};
    for (const char* k : kinds)
        if (why.find(k) != std::string::npos) return k;
    return why.substr(0, 40);
}

// Removes operations while the sequence still fails the same way, within
// `budget` runs.
std::vector<Op> shrink(unsigned seed, std::vector<Op> ops, const std::string& kind, int budget) {
    std::size_t chunk = ops.size() / 2;
    while (chunk >= 1 && budget > 0) {
        bool removed = false;
        for (std::size_t at = 0; at < ops.size() && budget > 0;) {
            std::vector<Op> trial;
            for (std::size_t i = 0; i < ops.size(); ++i)
                if (i < at || i >= at + chunk) trial.push_back(ops[i]);
            --budget;
            auto why = trial.empty() ? std::nullopt : run_sequence(seed, trial, false);
            if (why && kind_of(*why) == kind) {
                std::printf("  shrunk to %zu: %s\n", trial.size(), ops_text(trial).c_str());
                std::fflush(stdout);
                ops = trial;
                removed = true;
            } else {
                at += chunk;
            }
        }
        if (!removed) chunk /= 2;
    }
    return ops;
}

std::string self = "recording_check";

int report_failure(unsigned seed, const std::vector<Op>& ops, const std::string& why, int budget) {
    std::printf("FAIL seed %u: %s\n  sequence: %s\n", seed, why.c_str(), ops_text(ops).c_str());
    std::fflush(stdout);
    auto shortest = budget > 0 ? shrink(seed, ops, kind_of(why), budget) : ops;
    std::printf("  replay: %s%s --seed %u --ops \"%s\"\n", self.c_str(), g_all ? " --all" : "", seed,
                ops_text(shortest).c_str());
    std::fflush(stdout);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // Mounts of our own (the small disks) stay in a namespace of ours and
    // go with the process, however it ends.
    if (::unshare(CLONE_NEWNS) == 0) ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
    self = argv[0];
    bool fixed = false, all = false, kept = false;
    long seconds = 0;
    std::optional<unsigned> seed;
    std::optional<std::string> ops_arg;
    int length = 16, budget = 24, share = 0, shares = 1;
    bool shrink_asked = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
        if (a == "--fixed") fixed = true;
        else if (a == "--all") all = g_all = true;
        else if (a == "--kept") kept = g_all = true;
        else if (a == "--skip") {
            std::istringstream in(next());
            for (std::string w; std::getline(in, w, ',');) g_skipped.insert(w);
        }
        else if (a == "--share") {
            auto t = next();
            share = std::stoi(t.substr(0, t.find('/')));
            shares = std::stoi(t.substr(t.find('/') + 1));
            fixed = true;
        }
        else if (a == "--seconds") seconds = std::stol(next());
        else if (a == "--seed") seed = static_cast<unsigned>(std::stoul(next()));
        else if (a == "--ops") ops_arg = next();
        else if (a == "--length") length = std::stoi(next());
        else if (a == "--settle") kSettle = std::chrono::seconds(std::stol(next()));
        else if (a == "--shrink") {
            budget = std::stoi(next());
            shrink_asked = true;
        }
        else {
            std::fprintf(stderr, "usage: %s --fixed | --share K/N | --kept | --seconds N [--all] [--skip OP,...] [--length L] | --seed S [--ops \"op:arg ...\"]; [--shrink RUNS] [--settle S]\n", argv[0]);
            return 2;
        }
    }
    const auto t0 = Steady::now();
    int failures = 0;
    long runs = 0;
    auto one = [&](unsigned s, const std::vector<Op>& ops, int shrink_budget) {
        ++runs;
        std::printf("seed %u: %s\n", s, ops_text(ops).c_str());
        if (auto why = run_sequence(s, ops, false)) failures += report_failure(s, ops, *why, shrink_budget);
    };
    if (seed) {
        auto ops = ops_arg ? parse_ops(*ops_arg) : draw(*seed, length, all);
        std::printf("seed %u: %s\n", *seed, ops_text(ops).c_str());
        ++runs;
        auto why = run_sequence(*seed, ops, true);
        if (why) {
            // Shrunk only when asked (--shrink RUNS).
            if (shrink_asked) failures += report_failure(*seed, ops, *why, budget);
            else {
                std::printf("FAIL: %s\n", why->c_str());
                ++failures;
            }
        }
    } else if (kept) {
        // Every kept sequence, mended or not: which faults may be turned on.
        for (const auto& k : kKept) {
            ++runs;
            auto why = run_sequence(k.seed, parse_ops(k.ops), false);
            std::printf("%s %s%s: --seed %u --ops \"%s\"%s%s\n", why ? "FAILS" : "passes", k.fault,
                        kUnmended.count(k.fault) ? " (not mended)" : "", k.seed, k.ops, why ? "\n    " : "",
                        why ? why->substr(0, why->find('\n', why->find('\n') + 1)).c_str() : "");
            failures += why ? 1 : 0;
        }
    } else if (fixed) {
        // Share k of n: every n-th case, so that ctest runs the shares side by side.
        int at = 0;
        for (unsigned s : kFixedSeeds)
            if (at++ % shares == share) one(s, draw(s, kFixedLength, false), 0);
        for (const auto& k : kKept)
            if (!kUnmended.count(k.fault) && at++ % shares == share) one(k.seed, parse_ops(k.ops), 0);
    } else if (seconds > 0) {
        unsigned s = static_cast<unsigned>(std::random_device{}());
        while (Steady::now() - t0 < std::chrono::seconds(seconds)) {
            one(s, draw(s, length, all), budget);
            ++s;
        }
    } else {
        std::fprintf(stderr, "nothing to do: --fixed, --seconds N or --seed S\n");
        return 2;
    }
    const auto took = std::chrono::duration_cast<std::chrono::seconds>(Steady::now() - t0).count();
    std::printf("recording check: %ld seeds, %ld sequences run (shrinking included), %ld operations, %ld of them "
                "(%.0f %%) acted on something, %lld s, %d failing\n",
                runs, g_sequences, g_ops_run, g_ops_acted, g_ops_run ? 100.0 * g_ops_acted / g_ops_run : 0.0,
                static_cast<long long>(took), failures);
    std::printf("%ld passed, %d failed\n", runs - failures, failures);
    return failures ? 1 : 0;
}
