#pragma once
// Where an account key may go: over TLS to any host, in clear only to this
// machine's loopback addresses (local test servers).

#include <string>
#include <string_view>

#include "error.hpp"

namespace korvel::net {

// Fails (ErrorCode::InvalidInput) with a reason when a request to `url`
// must not carry credentials: not an absolute http(s) URL, or plain http to
// a host other than localhost, 127.0.0.0/8 or [::1]. Parsed with libcurl's
// own URL reader, so the host checked is the host connected to.
Status check_credential_url(std::string_view url);

// `text` with every occurrence of `key` replaced by "[redacted]": a server
// may echo what it was sent, and its text goes into logs, error texts and
// the store.
std::string redact_credential(std::string text, std::string_view key);

}  // namespace korvel::net
