/*
 * Turns a chat file into a transcript with one JSON object per line, or only finds out which
 * project the chat belongs to. The chat is read message by message, while CwdFinder looks for the
 * working directory and LineSpool writes each line to a spool with a gap for the directory and the
 * session id. Those two are settled only when the whole chat has been read, so convert_chat then
 * goes over the spool, fills them in and writes the transcript. read_chat_identity runs the same
 * reading pass without spooling lines.
 */
#include "providers/gemini_code/chat_conversion.hpp"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "json/buffered_writer.hpp"
#include "json/value_writer.hpp"
#include "providers/gemini_code/identity.hpp"
#include "providers/transcript_cache.hpp"

namespace korvel::providers::gemini_code {

namespace {

constexpr std::size_t kBuffer = 256 * 1024;
// Candidates kept while the chat's project hash is not known yet (it comes
// after the messages only in a hand-made file); past this, later ones are
// not tried.
constexpr std::size_t kHeldCandidateBytes = 4u << 20;

// Reading the chat fails with ErrorCode::Io, writing the transcript with Other.
Error errno_failure(const char* what, int e, ErrorCode code = ErrorCode::Other) {
    return err(code, std::string(what) + ": " + std::strerror(e));
}

// Makes the reader that read_chat pulls from: up to cap bytes a call, 0 at end of file. It borrows
// fd, which must stay open while the source is in use, and keeps its running total between calls.
strict_record::Source file_source(int fd, std::uint64_t size_at_open, const ConversionLimits& limits) {
    auto too_large = [max = limits.max_bytes](std::uint64_t n) {
        return err(ErrorCode::Limit, "File too large: " + std::to_string(n) + " bytes (limit " + std::to_string(max) + ")");
    };
    return [fd, size_at_open, limits, too_large, total = std::uint64_t{0}](char* buf, std::size_t cap) mutable
               -> Result<std::size_t> {
        // Asked once per call, so a stop takes effect between pieces. The catch-up pass tells a
        // conversion that ran out of time from a failed one by this code.
        if (limits.stop && limits.stop()) return err(ErrorCode::Timeout, "stopped");
        for (;;) {
            ssize_t n = ::read(fd, buf, cap);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return errno_failure("Failed to read chat file", errno, ErrorCode::Io);
            total += static_cast<std::uint64_t>(n);
            // The file may grow while read; the bound holds for what is taken.
            if (total > limits.max_bytes) return too_large(std::max(total, size_at_open));
            return static_cast<std::size_t>(n);
        }
    };
}

// Reads a descriptor from its start in pieces.
class In {
public:
    // Does not seek, so the caller rewinds fd first. It reads ahead, so one object has to serve
    // the whole spool.
    explicit In(int fd) : fd_(fd), buf_(kBuffer) {}
    // Copies up to the next line feed (which is dropped) into `out`.
    Status copy_line(BufferedWriter& out) {
        for (;;) {
            if (at_ == end_) {
                ssize_t n = ::read(fd_, buf_.data(), buf_.size());
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) return errno_failure("Failed to read spool", errno);
                // LineSpool ends each piece with a line feed, so running out of data inside a
                // piece means the spool is incomplete.
                if (n == 0) return err(ErrorCode::Other, "Spool ended early");
                at_ = 0;
                end_ = static_cast<std::size_t>(n);
            }
            const char* start = buf_.data() + at_;
            const void* nl = std::memchr(start, '\n', end_ - at_);
            std::size_t len = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - start) : end_ - at_;
            // A piece may span several buffers: what is here goes out at once, and the loop
            // refills until the line feed turns up.
            out.put(std::string_view(start, len));
            at_ += len;
            if (nl) {
                ++at_;
                return {};
            }
        }
    }

private:
    int fd_;
    std::vector<char> buf_;
    std::size_t at_ = 0, end_ = 0;
};

// The working directory, found as infer_cwd_from_session would, one message
// at a time.
class CwdFinder {
public:
    // Held candidates come from earlier messages and are tried before this message's own, so the
    // first match in chat order wins.
    void see(const GeminiMessage& m, const std::string& hash) {
        if (done_) return;
        if (!hash.empty()) {
            try_held(hash);
            if (!done_) done_ = visit_message_candidates(m, [&](std::string_view c) { return test(c, hash); });
            return;
        }
        visit_message_candidates(m, [&](std::string_view c) {
            // The bound is 4194304 bytes. A refused candidate is not counted, so a shorter one
            // from a later message can still fit.
            if (held_bytes_ + c.size() > kHeldCandidateBytes) return true;
            held_bytes_ += c.size();
            // Held as a copy, because the view need not outlive this call.
            held_.emplace_back(c);
            return false;
        });
    }
    // Covers a project hash that turned up only after the last message.
    std::optional<std::string> finish(const std::string& hash) {
        if (!done_) try_held(hash);
        return found_;
    }

private:
    bool test(std::string_view candidate, const std::string& hash) {
        // Each test overwrites found_, a miss with nullopt, so testing has to end at the first hit
        // or the hit would be lost.
        found_ = find_matching_path(candidate, hash);
        return found_.has_value();
    }
    void try_held(const std::string& hash) {
        for (const auto& c : held_)
            if (test(c, hash)) {
                done_ = true;
                break;
            }
        held_.clear();
        held_bytes_ = 0;
    }
    bool done_ = false;
    std::optional<std::string> found_;
    std::vector<std::string> held_;
    std::size_t held_bytes_ = 0;
};

// Each line goes to the spool as two pieces, each ended by a line feed
// (compact JSON holds none): its members before "sessionId" and those
// after. "cwd" sorts before all of them. They are written through a writer
// of their own, straight into the spool's file.
class LineSpool {
public:
    LineSpool(const strict_record::Spool& lines, const strict_record::Spool* texts)
        : out_(lines.fd()), json_(out_, texts) {}
    // The split relies on json iterating its keys in sorted order. A line must leave out "cwd" and
    // "sessionId" and have a member on each side of the latter, since convert_chat writes the
    // commas around both pieces regardless. {"message":1,"type":"user"} becomes "message":1 and
    // "type":"user", each on a line of its own.
    Status add(const json& line) {
        bool first = true;
        bool after = false;
        for (auto it = line.begin(); it != line.end(); ++it) {
            if (!after && it.key() > "sessionId") {
                out_.put('\n');
                after = true;
                first = true;
            }
            if (!first) out_.put(',');
            first = false;
            out_.put('"');
            out_.put(it.key());  // the converter's own plain key names
            out_.put("\":");
            KORVEL_TRY(json_.value(*it));
        }
        // With no key after "sessionId" the second piece is empty, but its line feed is still
        // needed to keep the pieces in pairs.
        if (!after) out_.put('\n');
        out_.put('\n');
        ++lines_;
        return {};
    }
    // Has to succeed before the spool is read back, or lines still in the writer's buffer would be
    // absent from it.
    Status finish() {
        if (int e = out_.finish()) return errno_failure("Failed to write transcript", e);
        return {};
    }
    std::size_t lines() const { return lines_; }

private:
    // Declared before json_, which is constructed on top of it.
    BufferedWriter out_;
    ValueWriter json_;
    std::size_t lines_ = 0;
};

struct Streamed {
    ChatHead head;
    std::optional<std::string> cwd;
    std::optional<std::string> last_message_time;
};

// One pass over the chat; each message's lines to `spool` when given.
Result<Streamed> stream_chat(const fs::path& chat, const ConversionLimits& limits, strict_record::Spool* texts,
                             LineSpool* spool) {
    auto file = file_io::open_regular(chat);
    if (!file) return err(ErrorCode::Io, file.error());
    // Refuses early by the size at opening; file_source checks again for a file that grows.
    if (file->size > limits.max_bytes)
        return err(ErrorCode::Limit, "File too large: " + std::to_string(file->size) + " bytes (limit " +
                                         std::to_string(limits.max_bytes) + ")");
    Streamed got;
    CwdFinder finder;
    auto head = read_chat(file_source(file->fd.get(), file->size, limits),
                          [&](GeminiMessage& m, const ChatHead& so_far) -> Status {
                              // Comes first, because message_lines gets the message non-const and
                              // the time is moved out of it below. The hash is empty while the
                              // reader has not met it.
                              finder.see(m, so_far.projectHash);
                              if (spool) KORVEL_TRY(message_lines(m, [&](json& line) { return spool->add(line); }));
                              // The lines copied the time; it is still the message's.
                              got.last_message_time = std::move(m.timestamp);
                              return {};
                          },
                          texts, limits.divert_over);
    if (!head) return std::move(head).take_error();
    got.head = std::move(head).value();
    got.cwd = finder.finish(got.head.projectHash);
    return got;
}

}  // namespace

Result<ConvertedChat> convert_chat(const fs::path& chat, const fs::path& cache_dir, const std::string& cache_id,
                                   const ProjectCwd& known, const ConversionLimits& limits) {
    // Checked before a spool is opened or the chat is read, since the id goes into the
    // transcript's path.
    if (!transcript_cache::is_plain_component(cache_id))
        return err(ErrorCode::InvalidInput, "Invalid session id for the transcript cache: " + cache_id);
    auto lines = strict_record::Spool::open(cache_dir);
    if (!lines) return std::move(lines).take_error();
    auto texts = strict_record::Spool::open(cache_dir);
    if (!texts) return std::move(texts).take_error();
    // Declared after both spools, so it is destroyed before the files it refers to.
    LineSpool spool(*lines, &*texts);
    auto streamed = stream_chat(chat, limits, &*texts, &spool);
    if (!streamed) return std::move(streamed).take_error();
    KORVEL_TRY(spool.finish());

    ConvertedChat out;
    out.head = std::move(streamed->head);
    out.cwd = std::move(streamed->cwd);
    // The caller's lookup is asked only when the chat itself yields no matching directory.
    if (!out.cwd && known) out.cwd = known(out.head.projectHash);
    out.last_message_time = std::move(streamed->last_message_time);
    out.lines = spool.lines();
    out.file = transcript_cache::file_of(cache_dir, cache_id);

    const json where = out.cwd ? json(*out.cwd) : json(nullptr);
    const json session_id = out.head.sessionId;
    const int spool_read = lines->fd();
    auto fill = [&](int fd) -> Status {
        // Writing left the shared file offset at the end of the spool.
        if (::lseek(spool_read, 0, SEEK_SET) != 0) return errno_failure("Failed to rewind spool", errno);
        In in(spool_read);
        BufferedWriter o(fd);
        ValueWriter w(o);
        // Each round takes two pieces and makes one line, such as
        // {"cwd":null,"message":1,"sessionId":"s","type":"user"}. The line feed goes between
        // lines, so the last has none and a chat without lines gives an empty file.
        for (std::size_t i = 0; i < out.lines; ++i) {
            if (limits.stop && limits.stop()) return err(ErrorCode::Timeout, "stopped");
            if (i > 0) o.put('\n');
            o.put("{\"cwd\":");
            KORVEL_TRY(w.value(where));
            o.put(',');
            KORVEL_TRY(in.copy_line(o));
            o.put(",\"sessionId\":");
            KORVEL_TRY(w.value(session_id));
            o.put(',');
            KORVEL_TRY(in.copy_line(o));
            o.put('}');
        }
        if (int e = o.finish()) return errno_failure("Failed to write transcript", e);
        // Set while write_file_atomic runs fill, hence before out is returned.
        out.bytes = o.written();
        return {};
    };
    KORVEL_TRY(file_io::write_file_atomic(out.file, fill));
    return out;
}

Result<ChatIdentity> read_chat_identity(const fs::path& chat, const ConversionLimits& limits) {
    std::error_code ec;
    // With ec a missing temporary directory gives an empty path here instead of an exception.
    const fs::path dir = limits.spool_dir.empty() ? fs::temp_directory_path(ec) : limits.spool_dir;
    // Without room for long texts they are held, as the whole chat would be.
    auto texts = strict_record::Spool::open(dir);
    // The null line spool skips message_lines, so this costs one read of the chat and writes no
    // transcript.
    auto streamed = stream_chat(chat, limits, texts ? &*texts : nullptr, nullptr);
    if (!streamed) return std::move(streamed).take_error();
    return ChatIdentity{std::move(streamed->head.projectHash), std::move(streamed->cwd)};
}

}  // namespace korvel::providers::gemini_code
