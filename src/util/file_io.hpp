#pragma once
// Reading and replacing files. Anything found on disk may be hostile: a FIFO
// where a file is expected would block a reader forever, a link to
// /dev/zero never ends, so readers take regular files only and check what
// they opened on the descriptor, not the path.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <string_view>

#include "error.hpp"

namespace korvel::file_io {

namespace fs = std::filesystem;

// An open file descriptor, closed on destruction.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    Fd& operator=(Fd&& o) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd();
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release();

private:
    int fd_ = -1;
};

// What a regular file open gives: the descriptor and the size at open.
struct OpenFile {
    Fd fd;
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
    std::uint64_t dev = 0, ino = 0;  // which file was opened
};

enum class Links { Follow, Refuse };
// Opens `path` read-only without blocking and fails unless the opened object
// is a regular file ("Not a regular file"). With Links::Refuse a final
// component that is a symbolic link fails ("Symbolic link not followed").
Result<OpenFile> open_regular(const fs::path& path, Links links = Links::Follow);

inline constexpr std::uint64_t kUnlimited = std::numeric_limits<std::uint64_t>::max();
// Settings, package manifests and tool configurations: a few kilobytes in
// practice; anything near this is not one.
inline constexpr std::uint64_t kSmallFileBytes = 4ull << 20;
// A whole session document parsed at once (Copilot): the parsed form takes
// several times the text, so this bounds memory too.
inline constexpr std::uint64_t kSessionFileBytes = 64ull << 20;
// A log file is rotated at 10 MiB; a longer one was not written by us, and
// a read takes no more than this of its newest lines.
inline constexpr std::uint64_t kLogFileBytes = 32ull << 20;
// The longest line a line reader holds (a request line, a session file
// line); a longer one is skipped, so a file with no line feed never fills
// memory.
inline constexpr std::size_t kMaxLineBytes = 64u << 20;

// A whole regular file. A file longer than `max_bytes` is refused with
// ErrorCode::Limit ("File too large: N bytes (limit M)"). Missing files give
// the system's text ("No such file or directory (os error 2)").
Result<std::string> read_file(const fs::path& path, std::uint64_t max_bytes = kUnlimited, Links links = Links::Follow);

// Writes all of `data`, resuming after interrupts and short writes; 0, or
// the errno of the write that failed.
int write_fully(int fd, std::string_view data);

// Reads up to `count` bytes at `offset` (short at end of file).
Result<std::string> read_at(int fd, std::uint64_t offset, std::size_t count);

// Replaces a file's content atomically: an unnamed 0600 file in the same
// directory, written and fsynced, then linked in place by rename, then the
// directory fsynced. A crash leaves the old content or the new one, never a
// truncated file and never a stray temporary file. Falls back to a named
// temporary file where the file system cannot make unnamed ones. Failures
// name the file: "Failed to write <path>: <cause>" (a `fill` below returns
// its own errors as they are).
Status write_file_atomic(const fs::path& path, std::string_view content);
// The same for content too long to hold: `fill` writes it into the open,
// empty file it is given (it may be called a second time, on a new file,
// when the first cannot be linked in place).
Status write_file_atomic(const fs::path& path, const std::function<Status(int fd)>& fill);

// A file in `dir` with no name, read-write, gone with its descriptor (for
// content that waits on disk rather than in memory). Falls back to a named
// file unlinked at once where the file system cannot make unnamed ones.
Result<Fd> open_unnamed(const fs::path& dir);

// Makes a directory's entries durable (after a create, rename or unlink).
void sync_dir(const fs::path& dir);

// Removes temporary files left behind by write_file_atomic's fallback in
// `dir` (a kill between create and rename). Returns how many were removed.
std::size_t remove_stale_temp_files(const fs::path& dir);

// True when `name` is one of write_file_atomic's temporary names.
bool is_temp_name(std::string_view name);

// A name beside `path` for keeping a file that cannot be used:
// "<name>.<tag>-<UTC time>" (e.g. "korvel.db.damaged-2025-03-09T10-00-00Z"),
// with a counter added when that name is taken.
fs::path aside_path(const fs::path& path, std::string_view tag);

}  // namespace korvel::file_io
