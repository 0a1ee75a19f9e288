#pragma once
// JSON values written as dump() writes them, straight into a writer: a long
// string in slices (never as a second string), a string kept in a spool (see
// strict_record::text_ref) copied from there in pieces, escaped the same way.

#include "error.hpp"
#include "json/buffered_writer.hpp"
#include "json/json_util.hpp"
#include "json/spool.hpp"

namespace korvel {

class ValueWriter {
public:
    explicit ValueWriter(BufferedWriter& out, const strict_record::Spool* spool = nullptr) : out_(out), spool_(spool) {}
    // Values come from a depth-bounded read: the recursion is bounded too.
    Status value(const json& v);
    void string(const std::string& s);

private:
    BufferedWriter& out_;
    const strict_record::Spool* spool_;
    std::string slice_;
};

}  // namespace korvel
