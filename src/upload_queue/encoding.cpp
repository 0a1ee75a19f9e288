/*
 * Hashes bytes to SHA-256 hex and packs them into a gzip stream in memory. Compression feeds the
 * input to zlib in pieces, then finishes the stream, and turns zlib failures into error results.
 */
#include "upload_queue/encoding.hpp"

#include <zlib.h>

#include "util/digest.hpp"

namespace korvel::upload_queue {

namespace hashing {
std::string calculate_content_hash_sha256(std::string_view bytes) { return digest::sha256_hex(bytes); }
}  // namespace hashing

namespace compression {
Result<std::string> compress_file_content(std::string_view bytes, int level) {
    z_stream zs{};
    // 15 window bits plus 16: a gzip wrapper instead of zlib's.
    if (deflateInit2(&zs, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return err("Failed to compress content: " + std::string(zs.msg ? zs.msg : "cannot start the compressor"));
    // Declared only after deflateInit2() succeeded; it frees zlib's state on each return below.
    struct End {
        z_stream* s;
        ~End() { deflateEnd(s); }
    } end{&zs};
    // zlib keeps a pointer to this, so it must outlive the writing of the header. Zeroed fields
    // mean no file name and a time of 0, so the header does not change from run to run.
    gz_header header{};
    header.os = 255;  // zlib would write its own system's code
    if (deflateSetHeader(&zs, &header) != Z_OK) return err("Failed to compress content: cannot set the header");

    std::string out;
    out.resize(deflateBound(&zs, static_cast<uLong>(bytes.size())) + 64);
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    std::size_t offset = 0;
    // uInt is 32 bits: feed large inputs in pieces.
    while (offset < bytes.size()) {
        // An input of 2.5 GiB goes in as pieces of 1, 1 and 0.5 GiB.
        const std::size_t piece = std::min<std::size_t>(bytes.size() - offset, 1u << 30);
        zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data() + offset));
        zs.avail_in = static_cast<uInt>(piece);
        while (zs.avail_in > 0) {
            if (zs.avail_out == 0) {
                const std::size_t used = out.size();
                out.resize(used * 2);
                // resize() may move the buffer, so the write position is set afresh.
                zs.next_out = reinterpret_cast<Bytef*>(out.data() + used);
                zs.avail_out = static_cast<uInt>(std::min<std::size_t>(out.size() - used, 1u << 30));
            }
            // Z_BUF_ERROR means only that no progress was possible, so it does not end the loop.
            if (int rc = deflate(&zs, Z_NO_FLUSH); rc != Z_OK && rc != Z_BUF_ERROR)
                return err("Failed to compress content: " + std::string(zs.msg ? zs.msg : "deflate failed"));
        }
        offset += piece;
    }
    // Z_FINISH is repeated until zlib reports the end of the stream. Empty input skips the loop
    // above and still gets a complete gzip stream here.
    for (;;) {
        if (zs.avail_out == 0) {
            const std::size_t used = out.size();
            out.resize(used * 2);
            zs.next_out = reinterpret_cast<Bytef*>(out.data() + used);
            zs.avail_out = static_cast<uInt>(std::min<std::size_t>(out.size() - used, 1u << 30));
        }
        int rc = deflate(&zs, Z_FINISH);
        if (rc == Z_STREAM_END) break;
        if (rc != Z_OK && rc != Z_BUF_ERROR)
            return err("Failed to finalize compression: " + std::string(zs.msg ? zs.msg : "deflate failed"));
    }
    // Cuts off the unused tail of the buffer.
    out.resize(zs.total_out);
    return out;
}
}  // namespace compression

}  // namespace korvel::upload_queue
