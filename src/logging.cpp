/*
 * Filters application messages and hands them to a console sink and to a queued writer thread for
 * app.log, while the per-name logs are JSON lines appended in the caller's own thread under a
 * mutex for each name. Per-name events are also mirrored into the application log under one fixed
 * target. Messages to app_log are dropped until init_logging has published a log, and replacing or
 * resetting it stops the old file writer first drained of its lines. Both kinds of file share the
 * same rotation by size, and read_provider_logs reads them back newest first.
 */
#include "logging.hpp"

#include <nlohmann/json.hpp>

#include "log_entry.hpp"
#include "util/file_io.hpp"
#include "util/line_reader.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "providers/catalog.hpp"
#include "util/paths.hpp"
#include "util/timestamp.hpp"

namespace korvel::logging {

ojson to_json(const LogEntry& e) {
    ojson o = ojson::object();
    o["timestamp"] = e.timestamp;
    o["level"] = e.level;
    o["provider"] = e.provider;
    o["message"] = e.message;
    // Absent details are written as null, so the line has the same five keys in the same order
    // either way.
    o["details"] = e.details ? ojson(*e.details) : ojson(nullptr);
    return o;
}

namespace {

// Opens a log for appending without blocking (a FIFO in its place would
// hang every writer) and only when it is a regular file.
int open_log_for_append(const fs::path& file) {
    // With O_NONBLOCK, opening a FIFO that has no reader fails at once instead of waiting.
    // O_APPEND places each write at the current end of the file, even when another process appends
    // too.
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0600);
    if (fd < 0) return -1;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        // Set after the close, which may change errno itself, so that callers building a message
        // from errno have a reason to show.
        errno = EINVAL;
        return -1;
    }
    // Non-blocking mode was needed just for the open. If the flags can't be read or changed, the
    // descriptor is still used.
    int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    return fd;
}


// ---------------------------------------------------------------- filter

struct Filter {
    // The two defaults apply to targets that no entry below matches; default_off overrides the
    // level.
    Level default_level = Level::Info;
    bool default_off = false;
    // target prefix -> level (or off); the longest matching prefix wins
    std::vector<std::pair<std::string, std::optional<Level>>> targets;

    // A prefix matches the same target or one continuing with "::". With a=warn and a::b=debug,
    // the target a::b::c at Debug passes through the longer entry, a::x at Debug is stopped by the
    // shorter one, and ab matches neither and falls to the defaults.
    bool enabled(Level lvl, std::string_view target) const {
        std::size_t best = 0;
        const std::optional<Level>* chosen = nullptr;
        for (const auto& [prefix, level] : targets) {
            bool match = target == prefix ||
                         (target.size() > prefix.size() && target.substr(0, prefix.size()) == prefix &&
                          target.substr(prefix.size(), 2) == "::");
            // The >= lets the later of two equal prefixes win, so a=info,a=debug lets Debug
            // through.
            if (match && prefix.size() >= best) {
                best = prefix.size();
                chosen = &level;
            }
        }
        // A matching entry decides alone: one without a level silences its target even when the
        // default would let the line pass.
        if (chosen) return chosen->has_value() && lvl >= **chosen;
        return !default_off && lvl >= default_level;
    }
};

// Two fields because "off" is a valid word that carries no level; an unknown word has valid false.
struct ParsedLevel {
    bool valid = false;
    std::optional<Level> level;  // none: "off"
};

ParsedLevel parse_level(std::string s) {
    // The lambda takes an unsigned char because tolower is undefined for negative values, which a
    // plain char above 0x7F may have.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    if (s == "trace") return {true, Level::Trace};
    if (s == "debug") return {true, Level::Debug};
    if (s == "info") return {true, Level::Info};
    if (s == "warn") return {true, Level::Warn};
    if (s == "error") return {true, Level::Error};
    if (s == "off") return {true, std::nullopt};
    return {};
}

// Reads comma-separated entries: a bare level sets the default, target=level sets one target. Thus
// "info,a::b=debug" gives an Info default and one target at Debug. One malformed entry, or a text
// with no entries, yields nothing, and the callers then use a default Filter.
std::optional<Filter> parse_filter(const std::string& text) {
    Filter f;
    bool any = false;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(',', start);
        std::string d = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // For a piece of blanks both searches give npos: the first erase clears the piece, and
        // npos + 1 wraps to 0, so the second erases nothing more. Empty pieces, as between two
        // commas, are passed over.
        d.erase(0, d.find_first_not_of(" \t"));
        d.erase(d.find_last_not_of(" \t") + 1);
        if (!d.empty()) {
            auto eq = d.find('=');
            if (eq == std::string::npos) {
                if (auto lvl = parse_level(d); lvl.valid) {
                    // The last bare level wins, so "off,info" ends with the default on at Info.
                    f.default_off = !lvl.level.has_value();
                    if (lvl.level) f.default_level = *lvl.level;
                } else {
                    // A bare word is a target at full verbosity.
                    if (d.find_first_of(" []{}") != std::string::npos) return std::nullopt;
                    f.targets.emplace_back(d, Level::Trace);
                }
            } else {
                // Blanks beside the = are not trimmed: in "a= debug" the level reads as " debug",
                // which is unknown and refuses the whole text.
                auto lvl = parse_level(d.substr(eq + 1));
                std::string target = d.substr(0, eq);
                if (!lvl.valid || target.empty()) return std::nullopt;
                f.targets.emplace_back(target, lvl.level);
            }
            any = true;
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    if (!any) return std::nullopt;
    return f;
}

// ---------------------------------------------------------------- formatting

const char* level_word(spdlog::level::level_enum l) {
    // All five words are five characters wide, with leading blanks where needed, because
    // LineFormatter copies exactly five bytes.
    switch (l) {
        case spdlog::level::trace: return "TRACE";
        case spdlog::level::debug: return "DEBUG";
        case spdlog::level::info: return " INFO";
        case spdlog::level::warn: return " WARN";
        default: return "ERROR";
    }
}

spdlog::level::level_enum to_spd(Level l) {
    switch (l) {
        case Level::Trace: return spdlog::level::trace;
        case Level::Debug: return spdlog::level::debug;
        case Level::Info: return spdlog::level::info;
        case Level::Warn: return spdlog::level::warn;
        default: return spdlog::level::err;
    }
}

void append_time(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) {
    // The count is in microseconds: 1500000 splits into second 1 and fraction 500000, printed as
    // 1970-01-01T00:00:01.500000Z.
    auto ns = std::chrono::duration_cast<std::chrono::microseconds>(msg.time.time_since_epoch()).count();
    std::time_t secs = static_cast<std::time_t>(ns / 1'000'000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[40];
    // A four-digit year gives 27 characters, well inside the buffer, so the returned length can be
    // used as it is.
    int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", tm.tm_year + 1900,
                          tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                          static_cast<long long>(ns % 1'000'000));
    dest.append(buf, buf + n);
}

// time, right-aligned level, [target: ]message and fields
class LineFormatter final : public spdlog::formatter {
public:
    explicit LineFormatter(bool with_target) : with_target_(with_target) {}
    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
        append_time(msg, dest);
        dest.push_back(' ');
        // The console sink colors the bytes between the two offsets, here just the level word.
        // They are offsets into dest, so they must be taken around that append.
        msg.color_range_start = dest.size();
        const char* w = level_word(msg.level);
        dest.append(w, w + 5);
        msg.color_range_end = dest.size();
        dest.push_back(' ');
        if (with_target_) {
            dest.append(msg.logger_name.data(), msg.logger_name.data() + msg.logger_name.size());
            dest.append(std::string_view(": "));
        }
        // A name from a file (a session's, a folder's) must not drive the
        // terminal a tail of app.log or the console shows it on.
        std::string payload;
        append_escaped(payload, std::string_view(msg.payload.data(), msg.payload.size()), Escape::Text);
        dest.append(payload.data(), payload.data() + payload.size());
        dest.push_back('\n');
    }
    std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<LineFormatter>(with_target_); }

private:
    bool with_target_;
};

// Whether DEBUG and TRACE lines go to the per-name logs: only when
// KORVEL_LOG lets them through for the mirror's target (for example
// "debug" or "info,korvel_desktop::logging=debug"). They are most of what
// the store and watchers say, and a log that rotates by size would keep
// hours instead of days of the rest.
bool detail_enabled(Level level) {
    static std::mutex mu;
    static std::string last_env;
    static bool last_set = false;
    static Filter last_filter;
    const char* env = std::getenv(kFilterEnv);
    std::lock_guard lk(mu);
    // The filter is parsed again when the variable's text has changed since the last call. Unset
    // and empty are stored alike, as an empty text, and both lead to the default Filter.
    if (!last_set || (env ? last_env != env : !last_env.empty())) {
        last_env = env ? env : "";
        std::optional<Filter> f = env ? parse_filter(env) : std::nullopt;
        last_filter = f ? *f : Filter{};
        last_set = true;
    }
    return last_filter.enabled(level, "korvel_desktop::logging");
}

// Compares the exact upper-case words; any other level text is kept without asking the filter.
bool kept_in_named_log(const std::string& level) {
    if (level == "DEBUG") return detail_enabled(Level::Debug);
    if (level == "TRACE") return detail_enabled(Level::Trace);
    return true;
}

// ---------------------------------------------------------------- app.log writer

Status rotate_if_needed(const fs::path& live);

// Lines go through a bounded queue to one writer thread; when the queue is
// full, new lines are dropped so logging never waits on the disk. The file
// rotates past kRotateBytes like the per-name logs.
class FileWriterSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    // Counts lines, not bytes, and leaves out the batch the writer has already taken.
    static constexpr std::size_t kCapacity = 128000;

    // Takes over fd, which stop() closes. The size starts at the file's present length, so a log
    // already past the bound rotates before the first batch.
    FileWriterSink(fs::path path, int fd) : path_(std::move(path)), fd_(fd), size_(size_of(fd)), thread_([this] { run(); }) {}
    ~FileWriterSink() override { stop(); }

    void wait_idle() {
        std::unique_lock lk(qmu_);
        // An empty queue is not enough: the last batch may still be on its way to the disk.
        // stopped_ also releases a waiter.
        idle_cv_.wait(lk, [this] { return stopped_ || (queue_.empty() && !writing_); });
    }
    // Writes what is queued, ends the writer and closes the file; lines
    // logged after that are dropped.
    void stop() {
        {
            std::lock_guard lk(qmu_);
            // A second caller returns here at once, without waiting for the first one to finish
            // draining.
            if (stopping_) return;
            stopping_ = true;
        }
        cv_.notify_one();
        // Joined without holding qmu_, which run() needs to take the remaining lines. The close
        // comes after the join, so the writer can't use a closed descriptor.
        if (thread_.joinable()) thread_.join();
        ::close(fd_);
        std::lock_guard lk(qmu_);
        stopped_ = true;
        queue_.clear();
        idle_cv_.notify_all();
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t buf;
        // Formatting is done before qmu_ is taken, so that the lock is held just for the queue
        // itself.
        formatter_->format(msg, buf);
        std::lock_guard lk(qmu_);
        if (stopping_ || queue_.size() >= kCapacity) return;
        // The writer waits only on an empty queue and when not writing: a
        // line joining others, or arriving while it writes, is taken on its
        // next turn without waking it.
        const bool waiting = queue_.empty() && !writing_;
        queue_.emplace_back(buf.data(), buf.size());
        if (waiting) cv_.notify_one();
    }
    void flush_() override {}

private:
    void run() {
        std::unique_lock lk(qmu_);
        for (;;) {
            cv_.wait(lk, [this] { return !queue_.empty() || stopping_; });
            // The wait ends with an empty queue just when stopping, so lines queued before stop()
            // are written before the thread returns.
            if (queue_.empty()) return;
            std::deque<std::string> batch;
            // Taking the whole queue in one swap keeps the lock short and turns the waiting lines
            // into a single write.
            batch.swap(queue_);
            writing_ = true;
            // Rotation and disk writes run unlocked, so callers can go on queueing meanwhile;
            // writing_ tells them and wait_idle that a batch is in progress.
            lk.unlock();
            std::string out;
            for (auto& l : batch) out += l;
            // As the per-name logs: a file past the bound rotates before
            // the next write.
            if (size_ > kRotateBytes) reopen_rotated();
            // A batch whose write fails is not queued again, and its bytes are not counted.
            if (file_io::write_fully(fd_, out) == 0) size_ += out.size();
            lk.lock();
            writing_ = false;
            // Lines may have arrived during the write; waiters are then woken after a later turn
            // that leaves the queue empty.
            if (queue_.empty()) idle_cv_.notify_all();
        }
    }

    static std::uint64_t size_of(int fd) {
        struct stat st;
        return fd >= 0 && ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    }
    // Writer thread only. A failed rotation keeps writing to the file it has
    // and tries again at the next batch.
    void reopen_rotated() {
        // The check goes by the path, not by fd_. If another process has already moved the file
        // away, nothing is renamed here and the open below picks up the new one.
        if (!rotate_if_needed(path_)) return;
        int fd = open_log_for_append(path_);
        // The old descriptor is given up after the new one is open. On failure it still refers to
        // the renamed file, and writing goes on there.
        if (fd < 0) return;
        ::close(fd_);
        fd_ = fd;
        size_ = size_of(fd_);
    }

    const fs::path path_;
    // Once the thread runs, fd_ and size_ belong to it alone until stop() has joined it, so
    // neither needs qmu_.
    int fd_;
    std::uint64_t size_ = 0;
    // Guards the queue and the three flags below; it is separate from the mutex base_sink holds
    // around sink_it_.
    std::mutex qmu_;
    std::condition_variable cv_, idle_cv_;
    std::deque<std::string> queue_;
    bool writing_ = false;
    bool stopping_ = false, stopped_ = false;
    // Declared last because members are initialized in declaration order, and run() uses the ones
    // above as soon as the thread starts.
    std::thread thread_;
};

struct AppLog {
    Filter filter;
    std::shared_ptr<spdlog::sinks::sink> console;
    // What the console sink writes to; once its reader is gone (a closed
    // pipe), the console copy stops and the rest of the log goes on.
    std::FILE* console_file = nullptr;
    std::atomic<bool> console_on{true};
    std::shared_ptr<FileWriterSink> file;
    // The app.log it was set up for (none: no config directory).
    std::optional<fs::path> file_path;
};

// The application log app_log writes to. Never freed: a thread that
// outlives main, or one that loaded it just before a reset, may still log
// to it; a reset stops its file writer instead (the rest is small). The
// writer of the log in use runs until the process ends.
std::atomic<AppLog*> g_app_log{nullptr};
// init_logging, reset_logging and flush_app_log.
std::mutex g_app_log_setup;

void retire(AppLog* log) {
    if (log && log->file) log->file->stop();
}

// ---------------------------------------------------------------- provider logs

std::mutex& file_mutex(const std::string& name) {
    // Never destroyed: a thread that outlives main (a runtime worker whose
    // own task shut the runtime down is detached) may still log during exit.
    static auto* map_mu = new std::mutex();
    static auto* mutexes = new std::map<std::string, std::unique_ptr<std::mutex>>();
    // Covers the map lookup, not the log itself. Entries are not removed, so the returned
    // reference stays valid after this lock is released.
    std::lock_guard lk(*map_mu);
    auto& m = (*mutexes)[name];
    if (!m) m = std::make_unique<std::mutex>();
    return *m;
}

// The name goes into the path as given; callers check it with is_log_name first.
Result<fs::path> log_path(const std::string& name) {
    auto dir = config::get_config_dir();
    if (!dir) return std::move(dir).take_error();
    return *dir / "logs" / (name + ".log");
}

// A failed log write, naming the file.
Error log_write_error(const fs::path& path, int e) { return err("Failed to write " + path_text(path) + ": " + errno_text(e)); }

Status rotate_if_needed(const fs::path& live) {
    struct stat st;
    if (::stat(live.c_str(), &st) != 0) {
        // A log that does not exist yet has nothing to rotate, which counts as success.
        if (errno == ENOENT || errno == ENOTDIR) return {};
        return log_write_error(live, errno);
    }
    // A file of exactly kRotateBytes stays; one byte more rotates it.
    if (static_cast<std::uint64_t>(st.st_size) <= kRotateBytes) return {};
    auto rotated = [&](int i) { return fs::path(live.string() + "." + std::to_string(i)); };
    auto rotate_error = [](const fs::path& from) { return err("Failed to rotate " + path_text(from) + ": " + errno_text(errno)); };
    // Goes from the oldest down so that each name is free before it is needed: .4 replaces .5,
    // then .3 becomes .4, .2 becomes .3 and .1 becomes .2. The live file then becomes .1, so at
    // most five old files are kept. Going upward would overwrite .2 with .1 before .2 had moved.
    for (int i = 4; i >= 1; --i) {
        auto from = rotated(i);
        // Gaps in the numbering are skipped, while a rename that fails stops the rotation before
        // newer files are moved.
        if (::stat(from.c_str(), &st) == 0 && ::rename(from.c_str(), rotated(i + 1).c_str()) != 0)
            return rotate_error(from);
    }
    // The stat is repeated because another process may have moved the live file since the first
    // one; then there is nothing left to rename.
    if (::stat(live.c_str(), &st) == 0 && ::rename(live.c_str(), rotated(1).c_str()) != 0) return rotate_error(live);
    return {};
}

// The four texts must be present and be strings, else the line is no entry. Other keys are
// ignored, and missing or null details leave the member empty.
std::optional<LogEntry> parse_log_entry(std::string_view line) {
    auto v = parse_json_strict(line);
    if (!v || !v->is_object()) return std::nullopt;
    LogEntry e;
    auto text = [&](const char* k, std::string& out) {
        auto it = v->find(k);
        if (it == v->end() || !it->is_string()) return false;
        out = it->get<std::string>();
        return true;
    };
    if (!text("timestamp", e.timestamp) || !text("level", e.level) || !text("provider", e.provider) ||
        !text("message", e.message))
        return std::nullopt;
    if (auto it = v->find("details"); it != v->end() && !it->is_null()) e.details = json(*it);
    return e;
}

std::string trim(std::string_view s) {
    auto b = s.find_first_not_of(" \t\r\n\f\v");
    if (b == std::string_view::npos) return "";
    auto e = s.find_last_not_of(" \t\r\n\f\v");
    return std::string(s.substr(b, e - b + 1));
}

}  // namespace

// Takes apart a line as LineFormatter writes it with a target. For T  WARN a::b: Scan failed
// provider="events", the timestamp is T, the level WARN, the provider events and the message Scan
// failed; the target a::b is dropped.
std::optional<LogEntry> convert_app_line(std::string_view line) {
    auto is_ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    std::size_t i = 0, n = line.size();
    auto skip_ws = [&] {
        while (i < n && is_ws(line[i])) ++i;
    };
    auto word = [&] {
        std::size_t b = i;
        while (i < n && !is_ws(line[i])) ++i;
        return line.substr(b, i - b);
    };
    skip_ws();
    auto time = word();
    skip_ws();
    auto level = word();
    skip_ws();
    auto rest = line.substr(i);
    if (time.empty() || level.empty() || rest.empty()) return std::nullopt;
    // A colon and a blank mark the end of the target, because the target may itself contain "::".
    auto colon = rest.find(": ");
    if (colon == std::string_view::npos) return std::nullopt;
    std::string msg = trim(rest.substr(colon + 2));
    LogEntry e;
    e.timestamp = std::string(time);
    e.level = std::string(level);
    std::transform(e.level.begin(), e.level.end(), e.level.begin(), [](unsigned char c) { return std::toupper(c); });
    e.provider = "app";
    auto pq = msg.find("provider=\"");
    if (pq != std::string::npos) {
        // The 10 is the length of provider=" with its opening quote. Without a closing quote the
        // provider stays "app".
        auto close = msg.find('"', pq + 10);
        if (close != std::string::npos) e.provider = msg.substr(pq + 10, close - pq - 10);
    }
    auto pp = msg.find("provider=");
    // Cuts at the first provider=, so fields written after it are lost from the message, while
    // those before it stay in the text.
    e.message = pp != std::string::npos ? trim(std::string_view(msg).substr(0, pp)) : msg;
    return e;
}

std::string quoted(std::string_view s) {
    std::string out = "\"";
    append_escaped(out, s, Escape::Json);
    return out + "\"";
}

bool is_log_name(std::string_view name, bool for_writing) {
    if (providers::find_provider_facts(name)) return true;
    for (const char* n : {"database", "upload-queue", "events", "system", "updater"})
        if (name == n) return true;
    // app.log belongs to the application log's own writer.
    return !for_writing && name == "app";
}

void app_log(Level level, std::string_view target, std::string_view message, const std::vector<Field>& fields) {
    // Pairs with the release store in init_logging: a thread that sees the pointer also sees the
    // filter and sinks behind it.
    AppLog* log = g_app_log.load(std::memory_order_acquire);
    if (!log || !log->filter.enabled(level, target)) return;
    // Fields follow as name="value": the message Saved with provider events becomes Saved
    // provider="events", the form convert_app_line looks for.
    std::string payload(message);
    for (const auto& f : fields) {
        payload += ' ';
        payload += f.name;
        payload += '=';
        payload += logging::quoted(f.value);
    }
    // The target travels as the logger name, which LineFormatter prints for the file. The message
    // just views target and payload, so both must outlive the sink calls below.
    spdlog::details::log_msg msg(spdlog::string_view_t(target.data(), target.size()), to_spd(level),
                                 spdlog::string_view_t(payload));
    if (log->console_on.load(std::memory_order_relaxed)) {
        log->console->log(msg);
        // A stream's error flag stays set until cleared, so it has to be settled here or each
        // later line would meet it again.
        if (std::ferror(log->console_file)) {
            // No events are requested and the timeout is 0: poll reports errors and hang-ups
            // unasked, and the caller isn't held up. Any other cause counts as passing, and the
            // flag is cleared so the console goes on.
            pollfd p{::fileno(log->console_file), 0, 0};
            if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)))
                log->console_on.store(false, std::memory_order_relaxed);
            else
                std::clearerr(log->console_file);
        }
    }
    if (log->file) log->file->log(msg);
}

void init_logging(Console console) {
    std::lock_guard setup(g_app_log_setup);
    std::optional<fs::path> file;
    if (auto dir = config::get_config_dir()) file = *dir / "logs" / "app.log";
    AppLog* current = g_app_log.load(std::memory_order_acquire);
    // Set up for this home already: nothing changes.
    if (current && current->file && current->file_path == file) return;
    auto* log = new AppLog();
    const char* env = std::getenv(kFilterEnv);
    std::optional<Filter> f = env ? parse_filter(env) : std::nullopt;
    // An unset or malformed filter falls back to Info for all targets.
    log->filter = f ? *f : Filter{};
    const char* no_color = std::getenv("NO_COLOR");
    auto mode = (no_color && *no_color) ? spdlog::color_mode::never : spdlog::color_mode::automatic;
    log->console_file = console == Console::Stdout ? stdout : stderr;
    if (console == Console::Stdout)
        log->console = std::make_shared<spdlog::sinks::ansicolor_stdout_sink_mt>(mode);
    else
        log->console = std::make_shared<spdlog::sinks::ansicolor_stderr_sink_mt>(mode);
    // Console lines leave the target out; file lines carry it, and convert_app_line relies on its
    // ": " to find the message.
    log->console->set_formatter(std::make_unique<LineFormatter>(false));
    // app_log has already applied the filter, so the sinks let all levels through.
    log->console->set_level(spdlog::level::trace);
    log->file_path = file;
    if (file) {
        int fd = open_log_for_append(*file);
        if (fd >= 0) {
            log->file = std::make_shared<FileWriterSink>(*file, fd);
            log->file->set_formatter(std::make_unique<LineFormatter>(true));
            log->file->set_level(spdlog::level::trace);
        } else {
            // Without its file the log still goes to the console.
            std::cerr << "Failed to open " << path_text(*file) << ": " << errno_text(errno) << "\n";
        }
    }
    // Published once fully built, and the old log is retired after that, so new messages already
    // reach the new one while the old queue drains. A thread still holding the old pointer has its
    // file lines dropped once that writer is stopping.
    g_app_log.store(log, std::memory_order_release);
    retire(current);
}

void reset_logging() {
    std::lock_guard setup(g_app_log_setup);
    // After the exchange app_log finds no log and returns; retire then waits until the queued
    // lines have been handled.
    retire(g_app_log.exchange(nullptr, std::memory_order_acq_rel));
}

void flush_app_log() {
    std::shared_ptr<FileWriterSink> f;
    {
        std::lock_guard setup(g_app_log_setup);
        // The shared pointer is copied under the lock, but the waiting happens outside it, so that
        // a slow disk doesn't hold up setup or reset.
        if (AppLog* log = g_app_log.load(std::memory_order_acquire)) f = log->file;
    }
    if (f) f->wait_idle();
}

std::string entry_line(const std::string& timestamp, const std::string& level, const std::string& log_name,
                       const std::string& message) {
    // Written directly: a scan writes a line or more per session file.
    std::string line;
    // Keys, punctuation, the newline and the eight quotes around the values come to 70 bytes; 80
    // leaves a little for escapes.
    line.reserve(80 + timestamp.size() + level.size() + log_name.size() + message.size());
    line += "{\"timestamp\":";
    bool ok = append_json_string(line, timestamp);
    line += ",\"level\":";
    ok = ok && append_json_string(line, level);
    line += ",\"provider\":";
    ok = ok && append_json_string(line, log_name);
    line += ",\"message\":";
    ok = ok && append_json_string(line, message);
    // If one part can't be appended, the unfinished line is discarded and the library writes the
    // whole entry, replacing invalid UTF-8. Both ways give the keys in the same order.
    if (!ok) return dump_compact(to_json(LogEntry{timestamp, level, log_name, message, std::nullopt})) + "\n";
    line += ",\"details\":null}\n";
    return line;
}

namespace {

Level mirrored_level(const std::string& level) {
    // Level text other than the three named here is mirrored at Info.
    return level == "ERROR" ? Level::Error : level == "WARN" ? Level::Warn : level == "DEBUG" ? Level::Debug : Level::Info;
}

}  // namespace

void LogBatch::add(const std::string& log_name, const std::string& level, const std::string& message) {
    // An unknown name is dropped silently here, whereas log_provider_event returns an error for
    // it.
    if (!is_log_name(log_name, true) || !kept_in_named_log(level)) return;
    // The time is taken now, not at flush(), so a line held in the batch keeps the moment of its
    // event. The mirror below also goes out at once.
    std::string line = entry_line(format_rfc3339(now_utc()), level, log_name, message);
    app_log(mirrored_level(level), "korvel_desktop::logging", message, {{"provider", log_name}});
    lines_.push_back({log_name, std::move(line)});
}

void LogBatch::flush() {
    if (lines_.empty()) return;
    std::vector<Line> lines = std::move(lines_);
    // A moved-from vector has no promised content; clearing makes the batch empty and ready for
    // add() again.
    lines_.clear();
    if (!config::ensure_logs_dir()) return;
    // One write per log, in first-use order; each log keeps its own order.
    std::vector<std::pair<std::string, std::string>> per_log;
    for (auto& l : lines) {
        auto it = std::find_if(per_log.begin(), per_log.end(), [&](const auto& p) { return p.first == l.log_name; });
        if (it == per_log.end()) it = per_log.insert(per_log.end(), {l.log_name, std::string()});
        it->second += l.text;
    }
    // A log that can't be located, rotated or opened is skipped and its lines are dropped, while
    // the other logs are still written.
    for (const auto& [name, text] : per_log) {
        auto path = log_path(name);
        if (!path) continue;
        // Held from the size check to the write, so that another thread can't rotate the file away
        // in between.
        std::lock_guard lk(file_mutex(name));
        if (!rotate_if_needed(*path)) continue;
        int fd = open_log_for_append(*path);
        if (fd < 0) continue;
        (void)file_io::write_fully(fd, text);
        ::close(fd);
    }
}

Status log_provider_event(const std::string& log_name, const std::string& level, const std::string& message,
                          const std::optional<json>& details) {
    if (!is_log_name(log_name, true)) return err("Unknown log name: " + log_name);
    if (!kept_in_named_log(level)) return {};
    if (auto s = config::ensure_logs_dir(); !s) return s;
    std::string timestamp = format_rfc3339(now_utc());
    // entry_line has no place for details, so an entry with them takes the slower way through a
    // JSON object.
    std::string line = details ? dump_compact(to_json(LogEntry{timestamp, level, log_name, message, details})) + "\n"
                               : entry_line(timestamp, level, log_name, message);
    Level mirrored = level == "ERROR" ? Level::Error : level == "WARN" ? Level::Warn : level == "DEBUG" ? Level::Debug : Level::Info;
    // Mirrored before the file is touched, so the application log has the message even when the
    // write below fails.
    app_log(mirrored, "korvel_desktop::logging", message, {{"provider", log_name}});
    auto path = log_path(log_name);
    if (!path) return std::move(path).take_error();
    // Rotation and append of one file never race inside this process.
    std::lock_guard lk(file_mutex(log_name));
    // A failed rotation refuses the line instead of letting the file grow further.
    if (auto s = rotate_if_needed(*path); !s) return s;
    int fd = open_log_for_append(*path);
    if (fd < 0) return log_write_error(*path, errno);
    if (int e = file_io::write_fully(fd, line)) {
        ::close(fd);
        return log_write_error(*path, e);
    }
    // Some file systems report a failed write first at close, so its result counts as part of the
    // write.
    if (::close(fd) != 0) return log_write_error(*path, errno);
    return {};
}

const char* level_text(Level level) {
    switch (level) {
        case Level::Trace: return "TRACE";
        case Level::Debug: return "DEBUG";
        case Level::Info: return "INFO";
        case Level::Warn: return "WARN";
        case Level::Error: return "ERROR";
    }
    // Reached just for a value outside the enumeration, since the switch covers the named levels.
    return "INFO";
}

Status log_provider_event(const std::string& log_name, const std::string& level, const std::string& message) {
    return log_provider_event(log_name, level, message, std::nullopt);
}

Status log_provider_event(const std::string& log_name, Level level, const std::string& message) {
    // Goes through the upper-case word because kept_in_named_log and the mirror compare level
    // text.
    return log_provider_event(log_name, std::string(level_text(level)), message, std::nullopt);
}

void log_or_report(const std::string& log_name, const std::string& level, const std::string& message) {
    // The caller gets no status, so a failure is told on standard error instead.
    if (auto s = log_provider_event(log_name, level, message); !s) std::cerr << "Logging error: " << s.error() << "\n";
}

void log_or_report(const std::string& log_name, Level level, const std::string& message) {
    log_or_report(log_name, std::string(level_text(level)), message);
}

Result<std::vector<LogEntry>> read_provider_logs(const std::string& log_name, std::optional<std::uint64_t> max_lines,
                                                 LineConverter convert) {
    // The false admits "app", which can be read here but not written by name.
    if (!is_log_name(log_name, false)) return err("Unknown log name: " + log_name);
    auto path = log_path(log_name);
    if (!path) return std::move(path).take_error();
    struct stat st;
    // A log that can't be examined, usually one not written yet, reads as empty and not as an
    // error.
    if (::stat(path->c_str(), &st) != 0) return std::vector<LogEntry>{};
    auto file = file_io::open_regular(*path);
    if (!file) return std::move(file).take_error();
    // Newest first, from the end back: a log grown past its rotation size,
    // or ending in a NUL run a crash left, gives its newest entries within
    // the bound instead of nothing.
    std::vector<LogEntry> out;
    std::uint64_t taken = 0;
    lines::ReverseLineReader reader(file->fd.get(), 0, file->size);
    // Without max_lines the byte bound below is the limit; with 0 nothing is read.
    while (!max_lines || out.size() < *max_lines) {
        auto l = reader.next();
        if (!l) return std::move(l).take_error();
        if (!*l) break;
        std::string_view line = (*l)->text;
        // The added 1 stands for the line's newline. Lines refused below count too, so a log full
        // of unreadable text still ends at the bound, and the line that crosses it is left out.
        taken += line.size() + 1;
        if (taken > file_io::kLogFileBytes) break;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!is_valid_utf8(line)) {
            std::cerr << "Error reading log line: stream did not contain valid UTF-8\n";
            continue;
        }
        std::optional<LogEntry> e = parse_log_entry(line);
        // The converters are tried just for lines that are no JSON entry: the app.log form for
        // "app", else the caller's own, if given.
        if (!e) {
            if (log_name == "app")
                e = convert_app_line(line);
            else if (convert)
                e = convert(line);
        }
        // A line that nothing could read is left out and takes no place in max_lines.
        if (e) out.push_back(std::move(*e));
    }
    if (reader.skipped()) std::cerr << lines::skipped_lines_text(path->string(), reader.skipped()) << "\n";
    return out;
}

}  // namespace korvel::logging
