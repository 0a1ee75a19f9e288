#pragma once
// A chat file into the transcript cache in one streamed pass: the file is
// read in pieces and each message's lines go to a spool file as soon as the
// message is read, so memory holds one message, whatever the chat's length.
// The working directory and "sessionId" every line carries are known only
// at the end; the cached transcript is then written from the spool.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "error.hpp"
#include "providers/gemini_code/chat_file.hpp"
#include "util/file_io.hpp"

namespace korvel::providers::gemini_code {

namespace fs = std::filesystem;

struct ConversionLimits {
    // A longer chat is refused with ErrorCode::Limit ("File too large: ...").
    std::uint64_t max_bytes = file_io::kSessionFileBytes;
    // Asked between pieces of the file; true ends the conversion with
    // ErrorCode::Timeout and leaves the cache as it was.
    std::function<bool()> stop;
    // A string longer than this is never held: it waits in an unnamed file
    // (beside the cache; for read_chat_identity in `spool_dir`, else the
    // system's temporary directory) and is copied from there.
    std::size_t divert_over = 1u << 20;
    fs::path spool_dir;
};

struct ConvertedChat {
    ChatHead head;
    std::optional<std::string> cwd;
    std::optional<std::string> last_message_time;  // the last message's "timestamp"
    fs::path file;                                  // the cached transcript
    std::uint64_t bytes = 0;
    std::size_t lines = 0;
};

// Where a project ran when its chat names no path of its own.
using ProjectCwd = std::function<std::optional<std::string>(const std::string& project_hash)>;

// Reads the chat at `chat` and replaces <cache_dir>/<cache_id>.jsonl with
// its transcript (as to_jsonl would write it). A refused chat leaves the
// cache as it was. Errors: ErrorCode::Io when the chat cannot be read,
// Limit when it is too long, InvalidInput when its text is refused, Timeout
// when stopped, Other when the transcript cannot be written.
Result<ConvertedChat> convert_chat(const fs::path& chat, const fs::path& cache_dir, const std::string& cache_id,
                                   const ProjectCwd& known, const ConversionLimits& limits = {});

// The project hash and the working directory the chat's messages reveal,
// read the same way without writing anything.
struct ChatIdentity {
    std::string project_hash;
    std::optional<std::string> cwd;
};
Result<ChatIdentity> read_chat_identity(const fs::path& chat, const ConversionLimits& limits = {});

}  // namespace korvel::providers::gemini_code
