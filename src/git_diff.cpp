/*
 * Turns the difference between two commits, or between a commit and the working directory, into
 * one FileDiff per file with patch text, line counts and, where limits allow, both sides' content.
 * get_commit_diff resolves the commits and chooses which trees to compare, then parse_diff does
 * the rest. Untracked files are built by hand from disk, while the other files come from libgit2's
 * patch printer, which calls on_line for each line. File contents are loaded in a last pass under
 * a shared byte budget. The libgit2 objects are held in owning pointers, so early error returns
 * release them.
 */
#include "git_diff.hpp"

#include <nlohmann/json.hpp>

#include <git2.h>

#include <memory>
#include <string_view>

#include "util/file_io.hpp"
#include "util/utf8.hpp"
#include "util/libgit2.hpp"

namespace korvel::git_diff {
namespace {

// Must be called straight after the failing call, because libgit2 keeps only the last error of the
// thread.
std::string git_error_text() {
    const git_error* e = git_error_last();
    return e && e->message ? e->message : "unknown error";
}

// The free function is a template argument, so the deleter has no state and the pointers stay the
// size of a raw one.
template <class T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using RepoPtr = std::unique_ptr<git_repository, Deleter<git_repository, git_repository_free>>;
using ObjectPtr = std::unique_ptr<git_object, Deleter<git_object, git_object_free>>;
using TreePtr = std::unique_ptr<git_tree, Deleter<git_tree, git_tree_free>>;
using DiffPtr = std::unique_ptr<::git_diff, Deleter<::git_diff, git_diff_free>>;
using EntryPtr = std::unique_ptr<git_tree_entry, Deleter<git_tree_entry, git_tree_entry_free>>;

// Paths in a repository are plain bytes and need not be UTF-8, and a null one becomes an empty
// string.
std::string decode(const char* s) { return s ? to_valid_utf8(s) : std::string(); }

// The default covers changes such as a copy or a change of file type as well as a plain
// modification.
const char* change_type_of(git_delta_t status) {
    switch (status) {
        case GIT_DELTA_ADDED:
        case GIT_DELTA_UNTRACKED: return "added";
        case GIT_DELTA_DELETED: return "deleted";
        case GIT_DELTA_RENAMED: return "renamed";
        default: return "modified";
    }
}

// The lines of a text: between line feeds, a carriage return before a line
// feed dropped, no empty line after a final line feed.
std::vector<std::string_view> content_lines(std::string_view text) {
    // For example "a\r\nb\n" gives "a" and "b", and an empty text gives no lines. The views point
    // into `text`, which must outlive them.
    std::vector<std::string_view> lines;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        if (nl == std::string_view::npos) {
            // A last line without a line feed is taken as it stands, including a carriage return
            // at its end.
            lines.push_back(text.substr(pos));
            break;
        }
        std::string_view line = text.substr(pos, nl - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        pos = nl + 1;
    }
    return lines;
}

// Ends with a line feed, so the first hunk header can follow directly. An empty old path, as
// passed for untracked files, is shown as /dev/null.
std::string file_header(const std::string& old_path, const std::string& new_path) {
    std::string h = "Index: " + new_path + "\n" + std::string(67, '=') + "\n";
    h += "--- " + (old_path.empty() ? std::string("/dev/null") : old_path) + "\t\n";
    h += "+++ " + new_path + "\t\n";
    return h;
}

Result<std::string> content_from_tree(git_repository* repo, git_tree* tree, const std::string& path,
                                      std::uint64_t max_bytes) {
    git_tree_entry* raw_entry = nullptr;
    if (git_tree_entry_bypath(&raw_entry, tree, path.c_str()) != 0)
        return err(ErrorCode::NotFound, "File not found in tree: " + git_error_text());
    EntryPtr entry(raw_entry);
    git_object* raw_obj = nullptr;
    if (git_tree_entry_to_object(&raw_obj, repo, entry.get()) != 0) return err("Failed to get object: " + git_error_text());
    ObjectPtr obj(raw_obj);
    // A path can also name a directory or a submodule, which has no text to return.
    if (git_object_type(obj.get()) != GIT_OBJECT_BLOB) return err("Object is not a blob");
    auto* blob = reinterpret_cast<git_blob*>(obj.get());
    auto size = static_cast<std::uint64_t>(git_blob_rawsize(blob));
    // The size is checked before the copy, so a file over the limit costs no second buffer.
    if (size > max_bytes) return err(ErrorCode::Limit, "File is too large: " + std::to_string(size) + " bytes");
    std::string text(static_cast<const char*>(git_blob_rawcontent(blob)), static_cast<std::size_t>(size));
    if (!is_valid_utf8(text)) return err(ErrorCode::InvalidInput, "File content is not valid UTF-8");
    return text;
}

// What the patch-line callback builds, one file at a time.
struct PrintState {
    // Borrowed from parse_diff, as finished records are appended to the list that already holds
    // the untracked ones.
    std::vector<FileDiff>* out;
    std::uint64_t max_file_bytes;
    std::optional<FileDiff> current;
    std::string text;
    // The header written last, kept because libgit2 passes the hunk along with each of its lines.
    std::optional<std::string> last_hunk;

    // Moves the record being built to the output and leaves the state ready for the next file.
    // Nothing signals the end of a file, so on_line calls this when the path changes and
    // parse_diff calls it once more for the last one; with no current record it does nothing.
    void finish() {
        if (!current) return;
        if (!text.empty()) {
            current->hunks = {text};
            text.clear();
        }
        out->push_back(std::move(*current));
        current.reset();
    }
};

// Called by git_diff_print for each header, hunk and content line, in file order. It appends to
// the state's text, where each content line brings its own line feed in front rather than behind.
int on_line(const git_diff_delta* delta, const git_diff_hunk* hunk, const git_diff_line* line, void* payload) {
    auto& st = *static_cast<PrintState*>(payload);
    std::string old_path = decode(delta->old_file.path);
    std::string new_path = decode(delta->new_file.path);
    // A new file is recognised by its new path, usually on its file header line, so a file with no
    // content lines, such as a binary one, still gets a record.
    if (!st.current || st.current->new_path != new_path) {
        st.finish();
        FileDiff d;
        d.old_path = old_path;
        d.new_path = new_path;
        d.change_type = change_type_of(delta->status);
        d.language = detect_language(new_path);
        // Too large a side counts as binary: libgit2 printed no lines for
        // it (max_size), and no content is read.
        d.is_binary = (delta->new_file.flags & GIT_DIFF_FLAG_BINARY) != 0 ||
                      delta->old_file.size > st.max_file_bytes || delta->new_file.size > st.max_file_bytes;
        st.current = std::move(d);
        st.last_hunk.reset();
        st.text += file_header(old_path, new_path);
    }
    if (hunk) {
        std::string header = "@@ -" + std::to_string(hunk->old_start) + "," + std::to_string(hunk->old_lines) + " +" +
                             std::to_string(hunk->new_start) + "," + std::to_string(hunk->new_lines) + " @@";
        if (header != st.last_hunk) {
            // The file header ends in a line feed but a content line does not, so only the second
            // and later hunks need one here.
            if (!st.text.empty() && st.text.back() != '\n') st.text += '\n';
            st.text += header;
            st.last_hunk = std::move(header);
        }
    }
    // The line feed is dropped because the next line adds its own in front; keeping it would leave
    // blank lines in the patch.
    std::string_view raw(line->content, line->content_len);
    while (!raw.empty() && raw.back() == '\n') raw.remove_suffix(1);
    switch (line->origin) {
        case GIT_DIFF_LINE_ADDITION:
            st.text += "\n+" + to_valid_utf8(raw);
            ++st.current->stats.additions;
            break;
        case GIT_DIFF_LINE_DELETION:
            st.text += "\n-" + to_valid_utf8(raw);
            ++st.current->stats.deletions;
            break;
        // The markers for a missing final line feed are left out of the text, and the headers are
        // skipped because this function writes its own.
        case GIT_DIFF_LINE_CONTEXT_EOFNL:
        case GIT_DIFF_LINE_ADD_EOFNL:
        case GIT_DIFF_LINE_DEL_EOFNL:
        case GIT_DIFF_LINE_BINARY:
        case GIT_DIFF_LINE_FILE_HDR:
        case GIT_DIFF_LINE_HUNK_HDR: break;
        default: st.text += "\n " + to_valid_utf8(raw); break;
    }
    // Any other value would make git_diff_print stop and report failure.
    return 0;
}

// Builds the record of a file git does not track, as if every line had been added. When its
// content cannot be read, the record still appears, with the header as its only hunk text.
FileDiff untracked_record(const git_diff_delta* delta, const std::string& directory, std::uint64_t max_bytes) {
    FileDiff d;
    d.new_path = decode(delta->new_file.path);
    d.change_type = "added";
    d.language = detect_language(d.new_path);
    d.is_binary = (delta->new_file.flags & GIT_DIFF_FLAG_BINARY) != 0;
    std::string text = file_header("", d.new_path);
    auto content = get_file_content_from_workdir(directory, d.new_path, max_bytes);
    // Over the limit is treated like binary, the same rule on_line applies to tracked files.
    if (!content && content.code() == ErrorCode::Limit) d.is_binary = true;
    if (content && !d.is_binary) {
        auto lines = content_lines(*content);
        // A file "a\nb\n" gives "@@ -0,0 +1,2 @@" followed by "+a" and "+b", with 2 additions.
        text += "@@ -0,0 +1," + std::to_string(lines.size()) + " @@";
        for (auto l : lines) {
            text += "\n+";
            text += l;
        }
        text += "\n";
        d.stats.additions = static_cast<std::uint32_t>(lines.size());
        // Moved only now, since the lines above are views into this content.
        d.new_content = std::move(content).value();
    }
    d.hunks = {std::move(text)};
    return d;
}

// Consumes `diff`. Without a new tree the new side is the working directory.
Result<std::vector<FileDiff>> parse_diff(git_repository* repo, DiffPtr diff, git_tree* old_tree, git_tree* new_tree,
                                         const std::string& directory, const DiffLimits& limits) {
    std::vector<FileDiff> out;
    std::size_t n = git_diff_num_deltas(diff.get());
    // Untracked files get a pass of their own because the options do not ask libgit2 to print
    // their content.
    for (std::size_t i = 0; i < n; ++i) {
        const git_diff_delta* delta = git_diff_get_delta(diff.get(), i);
        if (delta && delta->status == GIT_DELTA_UNTRACKED)
            out.push_back(untracked_record(delta, directory, limits.max_file_bytes));
    }
    // Marks where the untracked records end; the content pass below treats the two groups
    // differently.
    std::size_t untracked = out.size();
    PrintState st{&out, limits.max_file_bytes, std::nullopt, {}, std::nullopt};
    if (git_diff_print(diff.get(), GIT_DIFF_FORMAT_PATCH, on_line, &st) != 0)
        return err("Failed to print diff: " + git_error_text());
    st.finish();
    // Everything needed has been copied into the records, so the diff is released before contents
    // are loaded.
    diff.reset();

    std::uint64_t budget = limits.max_total_content_bytes;
    // Stores a content only if it was read and still fits; a failed read leaves the slot empty and
    // is no error for the whole diff. With a budget of 100 and sizes 60, 50 and 30, the first
    // leaves 40, the second is dropped and the third still fits, leaving 10.
    auto take = [&](std::optional<std::string>& slot, Result<std::string> r) {
        slot.reset();
        if (!r || r->size() > budget) return;
        budget -= r->size();
        slot = std::move(r).value();
    };
    for (std::size_t i = 0; i < out.size(); ++i) {
        FileDiff& d = out[i];
        if (i < untracked) {
            // Read by the untracked pass; counted against the budget here.
            if (d.new_content && d.new_content->size() <= budget)
                budget -= d.new_content->size();
            else
                d.new_content.reset();
            continue;
        }
        if (d.is_binary) continue;
        // The change type is tested as well as the path, because libgit2 fills in both paths even
        // when a file exists on one side only.
        if (!d.old_path.empty() && d.change_type != "added")
            take(d.old_content, content_from_tree(repo, old_tree, d.old_path, limits.max_file_bytes));
        if (!d.new_path.empty() && d.change_type != "deleted")
            take(d.new_content, new_tree ? content_from_tree(repo, new_tree, d.new_path, limits.max_file_bytes)
                                         : get_file_content_from_workdir(directory, d.new_path, limits.max_file_bytes));
    }
    return out;
}

// A revision may name something that leads to a commit, such as an annotated tag, so it is peeled.
// The peeled object is a reference of its own and stays valid when `obj` is freed on return.
Result<ObjectPtr> peel_commit(git_repository* repo, const std::string& rev, const std::string& which) {
    git_object* raw = nullptr;
    if (git_revparse_single(&raw, repo, rev.c_str()) != 0)
        return err(ErrorCode::NotFound, "Failed to find " + which + " commit " + rev + ": " + git_error_text());
    ObjectPtr obj(raw);
    git_object* peeled = nullptr;
    if (git_object_peel(&peeled, obj.get(), GIT_OBJECT_COMMIT) != 0)
        return err("Failed to peel " + which + " commit: " + git_error_text());
    return ObjectPtr(peeled);
}

// The cast relies on the object having come from peel_commit, which yields commits only.
Result<TreePtr> commit_tree(git_object* commit, const std::string& which) {
    git_tree* tree = nullptr;
    if (git_commit_tree(&tree, reinterpret_cast<git_commit*>(commit)) != 0)
        return err("Failed to get " + which + " commit tree: " + git_error_text());
    return TreePtr(tree);
}

// Takes the index into account, so staged changes are part of the result. The caller's failure
// text goes in front of libgit2's own.
Result<DiffPtr> diff_to_workdir(git_repository* repo, git_tree* tree, const git_diff_options& opts,
                                const std::string& failure) {
    ::git_diff* d = nullptr;
    if (git_diff_tree_to_workdir_with_index(&d, repo, tree, &opts) != 0) return err(failure + git_error_text());
    return DiffPtr(d);
}

}  // namespace

ojson to_json(const FileDiff& d) {
    ojson o = ojson::object();
    o["old_path"] = d.old_path;
    o["new_path"] = d.new_path;
    o["change_type"] = d.change_type;
    // Optional values go through or_null instead of being left out, so every record has the same
    // keys.
    o["language"] = or_null(d.language);
    o["hunks"] = d.hunks;
    ojson stats = ojson::object();
    stats["additions"] = d.stats.additions;
    stats["deletions"] = d.stats.deletions;
    o["stats"] = std::move(stats);
    o["is_binary"] = d.is_binary;
    o["old_content"] = or_null(d.old_content);
    o["new_content"] = or_null(d.new_content);
    return o;
}

// Compares in one of three ways. Equal commits are compared with the working directory; different
// ones are compared tree to tree; and for an active session the working directory's changes are
// merged on top of that.
Result<std::vector<FileDiff>> get_commit_diff(const std::string& directory, const std::string& first_commit,
                                              const std::string& latest_commit, bool is_active,
                                              std::optional<std::int64_t>, std::optional<std::int64_t>,
                                              const DiffLimits& limits, bool from_history) {
    // libgit2 must be initialised before any other call to it.
    ensure_libgit2();
    git_repository* raw_repo = nullptr;
    if (git_repository_open(&raw_repo, directory.c_str()) != 0)
        return err(ErrorCode::NotFound, "Failed to open git repository at " + directory + ": " + git_error_text());
    RepoPtr repo(raw_repo);

    git_diff_options opts = GIT_DIFF_OPTIONS_INIT;
    opts.context_lines = 3;
    // Recursing lists each file in an untracked directory; otherwise the directory would appear as
    // a single entry that cannot be read as a file.
    opts.flags |= GIT_DIFF_INCLUDE_UNTRACKED | GIT_DIFF_RECURSE_UNTRACKED_DIRS;
    // libgit2 treats larger files as binary and prints no lines for them, which on_line relies on
    // when it flags them.
    opts.max_size = static_cast<git_off_t>(limits.max_file_bytes);

    ObjectPtr first;
    KORVEL_TRY_ASSIGN(first, peel_commit(repo.get(), first_commit, "first"));

    // Compares the strings, not the commits: a short and a full hash of one commit count as
    // different and go through the tree comparison below.
    if (first_commit == latest_commit) {
        TreePtr tree;
        KORVEL_TRY_ASSIGN(tree, commit_tree(first.get(), "first"));
        // Checked after the commit and its tree were resolved, so an unknown revision is still an
        // error and not an empty list.
        if (from_history && !is_active) return std::vector<FileDiff>{};
        DiffPtr diff;
        KORVEL_TRY_ASSIGN(diff, diff_to_workdir(repo.get(), tree.get(), opts,
                                                is_active ? "Failed to create diff to working directory: "
                                                          : "Failed to create tree to workdir diff: "));
        // The null new tree tells parse_diff to read new contents from the working directory.
        return parse_diff(repo.get(), std::move(diff), tree.get(), nullptr, directory, limits);
    }

    ObjectPtr latest;
    KORVEL_TRY_ASSIGN(latest, peel_commit(repo.get(), latest_commit, "latest"));
    TreePtr first_tree, latest_tree;
    KORVEL_TRY_ASSIGN(first_tree, commit_tree(first.get(), "first"));
    KORVEL_TRY_ASSIGN(latest_tree, commit_tree(latest.get(), "latest"));
    ::git_diff* raw_diff = nullptr;
    if (git_diff_tree_to_tree(&raw_diff, repo.get(), first_tree.get(), latest_tree.get(), &opts) != 0)
        return err("Failed to create diff: " + git_error_text());
    DiffPtr diff(raw_diff);
    if (!is_active) return parse_diff(repo.get(), std::move(diff), first_tree.get(), latest_tree.get(), directory, limits);

    // The second diff starts from the latest tree, where the first one ends, so merging gives one
    // diff from the first commit to the working directory. Its contents must therefore come from
    // the first tree and from disk.
    DiffPtr work;
    KORVEL_TRY_ASSIGN(work, diff_to_workdir(repo.get(), latest_tree.get(), opts, "Failed to create working directory diff: "));
    if (git_diff_merge(diff.get(), work.get()) != 0) return err("Failed to merge diffs: " + git_error_text());
    work.reset();
    return parse_diff(repo.get(), std::move(diff), first_tree.get(), nullptr, directory, limits);
}

Result<std::string> get_file_content_from_workdir(const std::string& directory, const std::string& path,
                                                  std::uint64_t max_bytes) {
    auto text = file_io::read_file(file_io::fs::path(directory) / path, max_bytes);
    if (!text)
        return err(text.code(), "Failed to read file from working directory: " + text.error());
    if (!is_valid_utf8(*text))
        return err(ErrorCode::InvalidInput,
                   "Failed to read file from working directory: stream did not contain valid UTF-8");
    return text;
}

// Goes by the extension after the last dot of the file name, matched with case: "src/main.rs"
// gives "rust", while "Makefile", ".bashrc" and "MAIN.RS" give nothing.
std::optional<std::string> detect_language(const std::string& path) {
    std::string_view name(path);
    if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
    if (name == "..") return std::nullopt;
    std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    std::string_view ext = name.substr(dot + 1);
    // The longest extension in the table, "swift", has five letters, so anything longer cannot
    // match.
    if (ext.empty() || ext.size() > 5 || !is_valid_utf8(ext)) return std::nullopt;
    static const std::pair<std::string_view, const char*> table[] = {
        {"c", "c"},         {"h", "cpp"},         {"cc", "cpp"},       {"cpp", "cpp"},    {"cxx", "cpp"},
        {"hpp", "cpp"},     {"rs", "rust"},       {"ts", "typescript"}, {"tsx", "typescript"},
        {"js", "javascript"}, {"jsx", "javascript"}, {"py", "python"}, {"go", "go"},      {"rb", "ruby"},
        {"kt", "kotlin"},   {"cs", "csharp"},     {"sh", "bash"},      {"bash", "bash"},  {"md", "markdown"},
        {"php", "php"},     {"sql", "sql"},       {"css", "css"},      {"yml", "yaml"},   {"yaml", "yaml"},
        {"xml", "xml"},     {"java", "java"},     {"html", "html"},    {"scss", "scss"},  {"sass", "scss"},
        {"json", "json"},   {"toml", "toml"},     {"swift", "swift"},
    };
    for (const auto& [e, lang] : table)
        if (ext == e) return std::string(lang);
    return std::nullopt;
}

}  // namespace korvel::git_diff
