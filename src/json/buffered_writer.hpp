#pragma once
// Where a long text is written in pieces: a descriptor through a buffer,
// or a string. The first failed write sticks; later pieces are dropped.

#include <cstdint>
#include <string>
#include <string_view>

#include "json/spool.hpp"

namespace korvel {

class BufferedWriter {
public:
    explicit BufferedWriter(int fd);
    explicit BufferedWriter(std::string& text);

    void put(std::string_view s);
    void put(char c) { put(std::string_view(&c, 1)); }
    // A piece of a spool: from its memory, or from its file (flushed by now)
    // in the kernel where it can, else through the buffer.
    void put(const strict_record::Spool& spool, strict_record::Span span);

    // The buffer written out; the errno of the first failure, or 0.
    int finish();
    std::uint64_t written() const { return written_; }

private:
    void drain();
    void write_now(std::string_view s);
    bool copy_in_kernel(const strict_record::Spool& spool, strict_record::Span span);
    void copy_through_buffer(const strict_record::Spool& spool, strict_record::Span span);

    std::string* text_ = nullptr;
    int fd_ = -1;
    std::string buf_;
    std::uint64_t written_ = 0;
    int error_ = 0;
};

}  // namespace korvel
