#pragma once
// File-change notification services shared by every provider watcher.
//
// Two services with one interface, `NotifyService`:
//   - `make_inotify_service`: kernel notifications; recursive watches follow
//     directories created later (their content found on arrival is reported
//     as created, so nothing written in the gap before the new watch is
//     lost).
//   - `make_poll_service`: rescans its watched paths every interval (2 s by
//     default), comparing modification time, size and, with
//     `compare_contents`, a hash of the content. Registering a watch
//     records what is there without reporting it.
// Both follow a watched path that goes away (deleted, renamed, replaced by
// something of another kind), also when a directory above it is renamed or
// replaced, so that the path leads elsewhere (another device or inode): its
// loss is reported as a Remove with `is_root`, and once the path is back as
// what it was, a Create with `is_root` comes first, then a Create for
// everything found in it. The inotify service watches the directories above
// each watched path too (their entries only), so it notices at once, and
// checks its watched paths every second besides; the poll service checks at
// each pass.
// Each service runs one thread of its own and hands every notification
// result, in order, to the handler given at creation; the handler runs on
// that thread and must not block for long. Destroying a service stops and
// joins its thread, then destroys the handler.
//
// The usual wiring is a change channel:
//   auto [tx, rx] = fs_notify::make_channel();
//   auto svc = fs_notify::make_inotify_service(tx.handler());
//   svc.value()->watch(dir, fs_notify::Recursion::Recursive);
//   // worker thread: rx.recv_timeout(5s) ...
// The service owns the only sending end, so destroying it closes the
// channel and a waiting receiver wakes with `Disconnected`.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "error.hpp"

namespace korvel::fs_notify {

namespace fs = std::filesystem;

enum class ChangeKind {
    Create,  // a file or directory appeared (also the target side of a rename)
    Modify,  // content, attributes or name changed (see ModifyKind)
    Remove,  // a file or directory went away
    Access,  // opened, read or closed; the services here never report it
    Other,
};

enum class ModifyKind {
    Any,
    Data,      // content written
    Metadata,  // attributes (mode, owner, times)
    NameFrom,  // old name of a rename; the path no longer exists
    NameTo,    // new name of a rename
};

struct Change {
    ChangeKind kind = ChangeKind::Other;
    ModifyKind modify = ModifyKind::Any;  // meaningful for Modify only
    std::vector<fs::path> paths;          // usually one
    bool is_dir = false;                  // the (first) path is a directory
    bool is_root = false;                 // the path is one given to watch(): gone (Remove) or back (Create)

    // Creations and every kind of modification count for the watchers.
    bool is_create_or_modify() const { return kind == ChangeKind::Create || kind == ChangeKind::Modify; }
};

// An error of the service itself (watch lost, queue overflow, I/O failure).
struct ServiceError {
    std::string message;  // diagnostic form, e.g. Io("No such file or directory")
    std::vector<fs::path> paths;
};

using Notification = std::variant<Change, ServiceError>;
using Handler = std::function<void(Notification)>;

std::string to_string(ChangeKind kind);
// The diagnostic form written after a watcher's "...error: " text.
std::string describe(const ServiceError& e);

enum class Recursion { NonRecursive, Recursive };

class NotifyService {
public:
    virtual ~NotifyService() = default;
    // Watches a directory (or a single file). With Recursive, every
    // subdirectory, present or created later, is covered too. Watching a
    // path twice replaces the earlier mode. Fails with the system's text
    // when the path cannot be watched.
    virtual Status watch(const fs::path& path, Recursion mode) = 0;
    // Watches a directory that may not exist yet (a tool that has written
    // nothing). Until it appears it is lost, as a root that went away is:
    // following() is false and waiting_for() names it; once it is there, a
    // Create with `is_root` comes first, then a Create for everything in it.
    // An existing path is watched as by watch().
    virtual Status watch_awaited(const fs::path& dir, Recursion mode) = 0;
    // Stops watching a path given to watch(); unknown paths are an error.
    virtual Status unwatch(const fs::path& path) = 0;
    // False while a path given to watch() is lost (its Remove with `is_root`
    // reported, its Create not yet): nothing of it can be reported then.
    virtual bool following() const = 0;
    // A path given to watch() that is lost now, if any.
    virtual std::optional<fs::path> waiting_for() const = 0;
    // Why some folders are polled rather than watched (the kernel's watch
    // budget ran out), while any are; none otherwise.
    virtual std::optional<std::string> polling() const { return std::nullopt; }
    // The kernel watches held now.
    virtual std::size_t watch_count() const { return 0; }
    // A link to a folder in a watched tree that is not followed, and why
    // ("<link> (it leads nowhere)"), while there is one; none otherwise.
    virtual std::optional<std::string> not_followed() const { return std::nullopt; }
    // For the reader of the changes: something may have been made in a
    // folder that gave its watch back (see InotifyOptions::release_quiet),
    // as the tool's own index tells. The folder is watched again and what
    // it holds reported as created. The hint may outlive the service (then
    // it does nothing) and may be called from any thread.
    using LookHint = std::function<void(const fs::path& dir)>;
    virtual LookHint look_hint() { return [](const fs::path&) {}; }
};

struct InotifyOptions {
    // The most watches this service takes; past it, as when the kernel's
    // budget (fs.inotify.max_user_watches) is spent, a directory is polled
    // instead (every second, less often while it stays unchanged, up to
    // every 8 s), and a watch taken again when one is free. None:
    // KORVEL_TEST_WATCH_CAP when set (a test seam), else no cap of its own.
    std::optional<std::size_t> max_watches;
    // Below a recursive root, a directory without a change for this long
    // (or found so) gives its watch back and is not looked at any more,
    // not even polled: only look_hint() brings it back. For trees that only
    // grow (a folder per message) whose tool says elsewhere where it writes
    // next: what can no longer change costs neither a watch nor a look, so
    // nothing at rest grows with the tree. Zero: never.
    std::chrono::milliseconds release_quiet{0};
    // Which directories may give their watch back; none given: any below a
    // recursive root. Those that tell of new folders (the tool's index, the
    // folders that hold the per-message ones) keep theirs.
    std::function<bool(const fs::path& dir)> may_release;
    // A test seam: told of every path the service's periodic pass looks at
    // (a root checked, a polled folder listed).
    std::function<void(const fs::path&)> on_look;
    // As if the user's inotify instances (fs.inotify.max_user_instances)
    // were spent: a test seam for what the service does then.
    bool without_instance = false;
};

// When no inotify instance can be had (the user's instances spent, or the
// system's), the service still follows its roots: it polls every folder,
// as past the watch budget, and says so once (kInstanceLimitMessage).
Result<std::unique_ptr<NotifyService>> make_inotify_service(Handler handler, InotifyOptions options = {});

struct PollOptions {
    std::chrono::milliseconds interval{2000};
    // Also report a file whose content hash changed while its modification
    // time did not advance. A file is hashed once when first seen and again
    // only when its size, change time, inode or modification time moved, so
    // an idle tree is never re-read. A file over 1 MiB is not read: for it,
    // any move of those counts as a change.
    bool compare_contents = true;
};

Result<std::unique_ptr<NotifyService>> make_poll_service(Handler handler, PollOptions options = {});

// ---------------------------------------------------------------------------
// Change channel: many senders, one receiver, bounded and coalescing.
//
// A change equal to one still queued (same kind, paths and flags) is
// dropped: the receiver has yet to look at that path, and looks after the
// repeat happened, so it loses nothing. A flood of writes to a few files
// therefore holds one entry per file and kind. Changes of a watched root
// (`is_root`) are never merged: each loss and return is reported. Past
// `capacity` entries (distinct paths the receiver has not caught up with)
// a new notification is dropped, and one ServiceError saying so is queued
// until the receiver takes it.

inline constexpr std::size_t kChannelCapacity = std::size_t{1} << 16;
// The ServiceError message once the channel dropped notifications.
inline constexpr const char* kChannelFullMessage = "Generic(\"change queue full: changes dropped\")";
// The ServiceError message of the inotify service when the kernel's queue
// overflowed (it then reports what changed lately, as far as it can tell).
inline constexpr const char* kQueueOverflowMessage = "Generic(\"inotify event queue overflowed\")";
// The ServiceError message of the inotify service, once, when it first polls
// a directory because no watch was left for it.
inline constexpr const char* kWatchLimitMessage = "Generic(\"inotify watch limit reached: folders polled instead\")";
// The same, when the service got no inotify instance at all.
inline constexpr const char* kInstanceLimitMessage =
    "Generic(\"no inotify instance to be had: folders polled instead\")";
// The start of the ServiceError message of the inotify service, once per
// link, when a link in a watched tree is not followed; the reason follows
// (a dangling link, a loop, a folder of the program's own), and the error's
// path is the link.
inline constexpr const char* kLinkSkippedPrefix = "Generic(\"link not followed: ";
// Why a link to a folder found in a watched tree is not followed: it leads
// nowhere, back up its own tree (a loop), or into the program's own folder
// (~/.korvel); none when it is followed, `target` then where it leads.
std::optional<std::string> folder_link_refused(const fs::path& link, fs::path* target = nullptr);

// Whether a service error says that changes were lost (either of the two).
bool lost_changes(const ServiceError& e);
// kChannelCapacity, or a smaller one named by KORVEL_TEST_CHANGE_QUEUE_CAPACITY
// (a test seam: a flood past the capacity without a flood's size).
std::size_t channel_capacity();

struct Disconnected {};
struct TimedOut {};
using RecvResult = std::variant<Notification, TimedOut, Disconnected>;

namespace detail {
struct ChannelState {
    explicit ChannelState(std::size_t cap) : capacity(cap) {}
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Notification> queue;
    std::unordered_set<std::string> queued;  // keys of the mergeable changes in `queue`
    std::size_t capacity;
    bool full_reported = false;  // the ServiceError for dropped ones is queued
    std::size_t senders = 0;
    bool receiver_alive = true;
    bool interrupted = false;
};
struct SenderHold {
    std::shared_ptr<ChannelState> st;
    explicit SenderHold(std::shared_ptr<ChannelState> s);
    ~SenderHold();
    SenderHold(const SenderHold&) = delete;
    SenderHold& operator=(const SenderHold&) = delete;
};
}  // namespace detail

// Copies share one sending end; the channel closes when the last copy (and
// every handler made from it) is gone.
class ChangeSender {
public:
    // False when the receiver is gone; the value is dropped then. A value
    // merged into a queued one or dropped on a full channel counts as sent.
    bool send(Notification n) const;
    // A handler for a service that sends into this channel.
    Handler handler() const;

private:
    friend std::pair<ChangeSender, class ChangeReceiver> make_channel(std::size_t capacity);
    explicit ChangeSender(std::shared_ptr<detail::SenderHold> hold) : hold_(std::move(hold)) {}
    std::shared_ptr<detail::SenderHold> hold_;
};

// Ends the receiver's waiting for good, from any thread: for a consumer
// that was told to stop while it waits. Holding one keeps no sending end.
class ReceiveInterrupter {
public:
    // From now on every wait returns at once, TimedOut when nothing is queued.
    void interrupt() const;

private:
    friend class ChangeReceiver;
    explicit ReceiveInterrupter(std::shared_ptr<detail::ChannelState> st) : st_(std::move(st)) {}
    std::shared_ptr<detail::ChannelState> st_;
};

class ChangeReceiver {
public:
    ChangeReceiver(ChangeReceiver&&) noexcept = default;
    ChangeReceiver& operator=(ChangeReceiver&&) noexcept = default;
    ~ChangeReceiver();

    // Queued values come before Disconnected, even after the close.
    RecvResult recv_timeout(std::chrono::milliseconds timeout);
    // Without waiting: a value, TimedOut when empty, or Disconnected.
    RecvResult try_recv();
    ReceiveInterrupter interrupter() const { return ReceiveInterrupter(st_); }

private:
    friend std::pair<ChangeSender, ChangeReceiver> make_channel(std::size_t capacity);
    explicit ChangeReceiver(std::shared_ptr<detail::ChannelState> st) : st_(std::move(st)) {}
    std::shared_ptr<detail::ChannelState> st_;
};

std::pair<ChangeSender, ChangeReceiver> make_channel(std::size_t capacity = channel_capacity());

}  // namespace korvel::fs_notify
