/*
 * Answers what HEAD pointed at in a past moment. Opening a timeline reads the current branch and
 * HEAD's reflog into a list of moves, newest first. A lookup takes the branch from the checkouts
 * around the moment and the commit from the newest move not after it. When the reflog starts too
 * late or that commit is gone, it walks first parents from the branch tip instead. Those walks are
 * kept per branch and extended on demand, so lookups change the timeline's state.
 */
#include "git_history.hpp"

#include <git2.h>

#include <string_view>

#include "util/libgit2.hpp"
#include "util/utf8.hpp"

namespace korvel::git_history {
namespace {

std::string hex(const git_oid* oid) {
    if (!oid || git_oid_is_zero(oid)) return {};
    char buf[GIT_OID_HEXSZ + 1];
    git_oid_tostr(buf, sizeof buf, oid);
    return buf;
}

bool is_hex_id(std::string_view s) {
    if (s.size() != GIT_OID_HEXSZ) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// A checkout names branches, or commit ids when it detaches HEAD.
std::optional<std::string> branch_name(std::string_view s) {
    if (s.empty() || !is_valid_utf8(s)) return std::nullopt;
    // A branch whose own name is 40 lower-case hex digits also reads as detached.
    if (is_hex_id(s)) return std::string("HEAD");
    return std::string(s);
}

// Rounds down for negative times too, where plain division would round towards zero: -1 gives -1,
// -1000 gives -1 and -1001 gives -2.
std::int64_t floor_secs(std::int64_t millis) { return millis >= 0 ? millis / 1000 : -((-millis + 999) / 1000); }

}  // namespace

std::unique_ptr<Timeline> Timeline::open(const std::string& directory) {
    ensure_libgit2();
    git_repository* repo = nullptr;
    if (git_repository_open_ext(&repo, directory.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) != 0) return nullptr;
    std::unique_ptr<Timeline> t(new Timeline);
    // From here the timeline owns the handle, and its destructor frees it.
    t->repo_ = repo;

    git_reference* head = nullptr;
    // This fails on a branch without commits; the current branch then stays absent.
    if (git_repository_head(&head, repo) == 0) {
        const char* name = git_reference_shorthand(head);
        if (name && is_valid_utf8(name)) t->current_branch_ = std::string(name);
        git_reference_free(head);
    }

    git_reflog* log = nullptr;
    if (git_reflog_read(&log, repo, "HEAD") == 0) {
        const std::size_t n = git_reflog_entrycount(log);
        t->moves_.reserve(n);
        // libgit2 numbers entries from the newest, at 0; the lookups depend on that order.
        for (std::size_t i = 0; i < n; ++i) {
            const git_reflog_entry* e = git_reflog_entry_byindex(log, i);
            const git_signature* who = e ? git_reflog_entry_committer(e) : nullptr;
            if (!who) continue;
            Move m;
            m.secs = who->when.time;
            m.to = hex(git_reflog_entry_id_new(e));
            const char* msg = git_reflog_entry_message(e);
            constexpr std::string_view kCheckout = "checkout: moving from ";
            std::string_view text = msg ? std::string_view(msg) : std::string_view();
            if (text.substr(0, kCheckout.size()) == kCheckout) {
                text.remove_prefix(kCheckout.size());
                while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
                // "main to dev" splits into "main" and "dev"; the 4 below skips " to ".
                if (auto sep = text.rfind(" to "); sep != std::string_view::npos) {
                    m.from_branch = branch_name(text.substr(0, sep));
                    m.to_branch = branch_name(text.substr(sep + 4));
                }
            }
            t->moves_.push_back(std::move(m));
        }
        git_reflog_free(log);
    }
    return t;
}

Timeline::~Timeline() { git_repository_free(repo_); }

bool Timeline::exists(const std::string& id) const {
    git_oid oid;
    if (git_oid_fromstr(&oid, id.c_str()) != 0) return false;
    git_commit* c = nullptr;
    if (git_commit_lookup(&c, repo_, &oid) != 0) return false;
    git_commit_free(c);
    return true;
}

std::optional<std::string> Timeline::branch_at(std::int64_t secs) const {
    // The last checkout at or before the moment says where HEAD went; else
    // the first one after it says where HEAD was.
    const Move* later = nullptr;
    for (const auto& m : moves_) {
        if (!m.from_branch && !m.to_branch) continue;
        if (m.secs <= secs) return m.to_branch ? m.to_branch : current_branch_;
        // The walk goes back in time, so this ends as the earliest checkout after the moment.
        later = &m;
    }
    if (later && later->from_branch) return later->from_branch;
    return current_branch_;
}

std::optional<std::string> Timeline::commit_on_branch(const std::optional<std::string>& branch, std::int64_t secs) {
    std::string key = branch && *branch != "HEAD" ? *branch : std::string();
    auto [it, fresh] = chains_.try_emplace(key);
    Chain& c = it->second;
    if (fresh) {
        git_oid tip;
        bool found = !key.empty() && git_reference_name_to_id(&tip, repo_, ("refs/heads/" + key).c_str()) == 0;
        // A branch deleted since is followed from HEAD instead.
        if (!found) found = git_reference_name_to_id(&tip, repo_, "HEAD") == 0;
        if (found) c.next = hex(&tip);
    }
    // Commits from earlier walks come first, since the walk below resumes behind them. The first
    // match from the tip wins, even if clocks left the times out of order.
    for (const auto& [t, id] : c.commits)
        if (t <= secs) return id;
    while (!c.next.empty() && c.commits.size() < kMaxWalk) {
        git_oid oid;
        git_commit* commit = nullptr;
        if (git_oid_fromstr(&oid, c.next.c_str()) != 0 || git_commit_lookup(&commit, repo_, &oid) != 0) {
            // A parent that can't be loaded, as in a shallow clone, ends this chain for later
            // calls too.
            c.next.clear();
            break;
        }
        std::int64_t t = git_commit_time(commit);
        std::string id = std::move(c.next);
        // The parent id belongs to the commit, so it is turned into text before the commit is
        // freed.
        c.next = git_commit_parentcount(commit) > 0 ? hex(git_commit_parent_id(commit, 0)) : std::string();
        git_commit_free(commit);
        c.commits.emplace_back(t, id);
        if (t <= secs) return id;
    }
    return std::nullopt;
}

HeadAt Timeline::at(std::int64_t epoch_millis) {
    const std::int64_t secs = floor_secs(epoch_millis);
    HeadAt out;
    out.branch = branch_at(secs);
    // The reflog reaches the moment when its oldest entry is not after it.
    if (!moves_.empty() && moves_.back().secs <= secs) {
        for (const auto& m : moves_) {
            if (m.secs > secs) continue;
            // A commit can be pruned while its reflog entry remains; the branch walk then finds a
            // substitute.
            if (!m.to.empty() && exists(m.to)) out.commit = m.to;
            break;
        }
        if (out.commit) return out;
    }
    out.commit = commit_on_branch(out.branch, secs);
    return out;
}

SessionCommits session_commits(Timeline* timeline, std::optional<std::int64_t> start_millis,
                               std::optional<std::int64_t> end_millis) {
    if (!timeline || (!start_millis && !end_millis)) return {};
    // A single known time serves as both start and end.
    if (!start_millis) start_millis = end_millis;
    if (!end_millis) end_millis = start_millis;
    HeadAt first = timeline->at(*start_millis);
    HeadAt last = timeline->at(*end_millis);
    return {std::move(last.branch), std::move(first.commit), std::move(last.commit)};
}

}  // namespace korvel::git_history
