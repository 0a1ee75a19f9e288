/*
 * Carries notifications from senders to one receiver through a bounded queue that drops repeats,
 * and adds path and stat helpers for the notification services. make_channel creates one
 * ChannelState, whose mutex guards the queue, the set of keys and the flags. send and recv_timeout
 * derive the same merge key from a change, so the key enters and leaves the set together with its
 * change. Sender copies share one SenderHold; when the last is gone, its destructor wakes the
 * receiver, which drains the queue and then sees Disconnected.
 */
#include "util/fs_notify.hpp"

#include "util/fs_notify_internal.hpp"
#include "util/paths.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <optional>

namespace korvel::fs_notify {

std::string to_string(ChangeKind kind) {
    switch (kind) {
        case ChangeKind::Create: return "Create";
        case ChangeKind::Modify: return "Modify";
        case ChangeKind::Remove: return "Remove";
        case ChangeKind::Access: return "Access";
        case ChangeKind::Other: return "Other";
    }
    return "Other";
}

std::string describe(const ServiceError& e) {
    std::string out = "Error { kind: " + e.message + ", paths: [";
    for (std::size_t i = 0; i < e.paths.size(); ++i) {
        if (i) out += ", ";
        out += "\"" + e.paths[i].string() + "\"";
    }
    return out + "] }";
}

bool lost_changes(const ServiceError& e) {
    return e.message == kChannelFullMessage || e.message == kQueueOverflowMessage;
}

std::size_t channel_capacity() {
    const char* v = std::getenv("KORVEL_TEST_CHANGE_QUEUE_CAPACITY");
    if (!v || !*v) return kChannelCapacity;
    char* end = nullptr;
    unsigned long long n = std::strtoull(v, &end, 10);
    // Only ever smaller, and never so small that nothing fits.
    if (*end != '\0' || n < 16 || n > kChannelCapacity) return kChannelCapacity;
    return static_cast<std::size_t>(n);
}

// ---------------------------------------------------------------------------
// Channel

namespace detail {
SenderHold::SenderHold(std::shared_ptr<ChannelState> s) : st(std::move(s)) {
    std::lock_guard lk(st->mu);
    ++st->senders;
}
SenderHold::~SenderHold() {
    {
        // Counted down under the lock, so a receiver between checking its condition and going to
        // sleep cannot miss the wake-up.
        std::lock_guard lk(st->mu);
        --st->senders;
    }
    st->cv.notify_all();
}
}  // namespace detail

namespace {

// The merge key of a change, or nothing for one that is never merged.
std::optional<std::string> merge_key(const Notification& n) {
    const auto* c = std::get_if<Change>(&n);
    if (!c || c->is_root) return std::nullopt;
    std::string key;
    key.push_back(static_cast<char>('0' + static_cast<int>(c->kind)));
    key.push_back(static_cast<char>('0' + static_cast<int>(c->modify)));
    key.push_back(c->is_dir ? 'd' : 'f');
    // A NUL cannot occur in a path, so it keeps paths apart: a Data modification of the file /a
    // gives 11f, NUL, /a.
    for (const auto& p : c->paths) {
        key.push_back('\0');
        key += p.native();
    }
    return key;
}

}  // namespace

bool ChangeSender::send(Notification n) const {
    auto& st = *hold_->st;
    {
        std::lock_guard lk(st.mu);
        if (!st.receiver_alive) return false;
        auto key = merge_key(n);
        if (key && st.queued.count(*key)) return true;
        // With a capacity of 16, the 17th entry becomes the ServiceError, so the queue holds at
        // most 17. While it stays full, further ones are dropped without another error until that
        // one is taken. The reset key keeps the lost change out of the set, or its repeats would
        // be merged into nothing.
        if (st.queue.size() >= st.capacity) {
            if (st.full_reported) return true;
            st.full_reported = true;
            n = ServiceError{kChannelFullMessage, {}};
            key.reset();
        }
        if (key) st.queued.insert(std::move(*key));
        st.queue.push_back(std::move(n));
    }
    st.cv.notify_one();
    return true;
}

Handler ChangeSender::handler() const {
    return [tx = *this](Notification n) { (void)tx.send(std::move(n)); };
}

ChangeReceiver::~ChangeReceiver() {
    if (!st_) return;
    std::lock_guard lk(st_->mu);
    st_->receiver_alive = false;
    st_->queue.clear();
    st_->queued.clear();
}

void ReceiveInterrupter::interrupt() const {
    {
        std::lock_guard lk(st_->mu);
        st_->interrupted = true;
    }
    st_->cv.notify_all();
}

RecvResult ChangeReceiver::recv_timeout(std::chrono::milliseconds timeout) {
    std::unique_lock lk(st_->mu);
    st_->cv.wait_for(lk, timeout, [&] { return !st_->queue.empty() || st_->senders == 0 || st_->interrupted; });
    // The queue is looked at first, so what was queued still comes out after an interrupt or after
    // the last sender is gone.
    if (!st_->queue.empty()) {
        Notification n = std::move(st_->queue.front());
        st_->queue.pop_front();
        // Once taken, a change no longer absorbs repeats: one that happens after the receiver has
        // looked must be queued anew.
        if (auto key = merge_key(n)) st_->queued.erase(*key);
        if (auto* e = std::get_if<ServiceError>(&n); e && e->message == kChannelFullMessage) st_->full_reported = false;
        return n;
    }
    if (st_->senders == 0) return Disconnected{};
    return TimedOut{};
}

RecvResult ChangeReceiver::try_recv() { return recv_timeout(std::chrono::milliseconds::zero()); }

std::pair<ChangeSender, ChangeReceiver> make_channel(std::size_t capacity) {
    auto st = std::make_shared<detail::ChannelState>(capacity);
    // The hold counts itself in before the receiver exists, so a first receive cannot find zero
    // senders and report Disconnected.
    return {ChangeSender(std::make_shared<detail::SenderHold>(st)), ChangeReceiver(st)};
}
std::optional<std::string> folder_link_refused(const fs::path& link, fs::path* target) {
    std::error_code ec;
    const fs::path to = fs::canonical(link, ec);
    if (ec) return "it leads nowhere";
    if (auto own = config::get_config_dir()) {
        const fs::path mine = fs::weakly_canonical(*own, ec);
        if (!ec && (to == mine || internal::is_below(mine, to))) return "it leads into the program's own folder";
    }
    const fs::path parent = fs::canonical(link.parent_path(), ec);
    // For /w/a/loop leading to /w, the parent /w/a lies below the target, so following it would
    // walk the same tree without end; a link from /w/a to /w/b passes.
    if (!ec && (to == parent || internal::is_below(to, parent))) return "it leads back up its own tree";
    if (target) *target = to;
    return std::nullopt;
}

// ---------------------------------------------------------------------------
// What both services share

namespace internal {

std::int64_t ns_of(const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1000000000LL + t.tv_nsec; }

std::int64_t now_ns() {
    timespec t;
    ::clock_gettime(CLOCK_REALTIME, &t);
    return ns_of(t);
}

Change make_change(ChangeKind kind, ModifyKind mod, fs::path p, bool is_dir) {
    Change c;
    c.kind = kind;
    c.modify = mod;
    c.paths.push_back(std::move(p));
    c.is_dir = is_dir;
    return c;
}

Change root_change(ChangeKind kind, const fs::path& root, bool is_dir) {
    Change c = make_change(kind, ModifyKind::Any, root, is_dir);
    c.is_root = true;
    return c;
}

std::optional<RootId> root_id(const fs::path& p) {
    struct stat st;
    if (::stat(p.c_str(), &st) != 0) return std::nullopt;
    return RootId{S_ISDIR(st.st_mode), static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

std::optional<Stamp> stamp_of(const fs::path& p) {
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
    Stamp e;
    e.is_dir = S_ISDIR(st.st_mode);
    e.is_link = S_ISLNK(st.st_mode);
    // The second stat overwrites the first: times, size and inode are those of the link's target.
    // A link to a folder has is_dir false and to_dir true; a dangling one gives none.
    if (e.is_link && ::stat(p.c_str(), &st) != 0) return std::nullopt;
    e.to_dir = e.is_link && S_ISDIR(st.st_mode);
    e.mtime = ns_of(st.st_mtim);
    e.ctime = ns_of(st.st_ctim);
    e.size = static_cast<std::uint64_t>(st.st_size);
    e.dev = static_cast<std::uint64_t>(st.st_dev);
    e.ino = static_cast<std::uint64_t>(st.st_ino);
    return e;
}

Listing list_folder(const fs::path& dir) {
    Listing out;
    std::error_code ec;
    fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
    for (; !ec && it != end; it.increment(ec))
        if (auto e = stamp_of(it->path())) out.emplace(it->path().filename().native(), *e);
    return out;
}

bool is_below(const fs::path& base, const fs::path& p) {
    auto b = base.begin(), pe = p.begin();
    // Compared by whole components: /a/b is below /a, but /ab is not, and neither is /a itself.
    for (; b != base.end(); ++b, ++pe) {
        if (pe == p.end() || *b != *pe) return false;
        if (b->empty()) break;
    }
    return pe != p.end();
}

bool modified(const Stamp& before, const Stamp& now) {
    // Any difference in time counts, so a file put back with an older one is noticed. ctime is
    // left out: a change of mode or owner alone is not a modification here.
    return now.size != before.size || now.ino != before.ino || now.dev != before.dev || now.mtime != before.mtime;
}

}  // namespace internal

}  // namespace korvel::fs_notify
