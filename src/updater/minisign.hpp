#pragma once
// minisign public keys and signatures, verified with libsodium. Only the
// BLAKE2b-prehashed form ("ED") is taken: it signs a 64-byte digest, so a
// package is verified while it streams in, never held in memory whole.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "error.hpp"

namespace korvel::updater {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
    KeyId key_id{};
    std::array<std::uint8_t, 32> key{};
};

struct Signature {
    KeyId key_id{};
    std::array<std::uint8_t, 64> signature{};         // over BLAKE2b-512 of the file
    std::string trusted_comment;                       // without its "trusted comment: " prefix
    std::array<std::uint8_t, 64> global_signature{};  // over signature || trusted comment
};

// Upper-case hex of a key id as minisign prints it (most significant first).
std::string key_id_text(const KeyId& id);

// A public key given as the key file's text ("untrusted comment: ..." and
// the Base64 key line), as Base64 of that text, or as the bare key line.
Result<PublicKey> parse_public_key(std::string_view text);

// A signature file's text (four lines, the last newline optional).
Result<Signature> parse_signature(std::string_view text);

// Standard Base64 (with padding) to bytes; fails on anything else.
Result<std::string> base64_decode(std::string_view text);

// Streaming verification: feed the file with update(), then finish()
// checks the key id, the file signature and the trusted comment's
// signature, in that order. Each failure has its own text.
class Verifier {
public:
    Verifier(const PublicKey& key, const Signature& signature);
    ~Verifier();
    Verifier(const Verifier&) = delete;
    Verifier& operator=(const Verifier&) = delete;

    void update(std::string_view data);
    Status finish();

private:
    PublicKey key_;
    Signature sig_;
    alignas(64) unsigned char state_[384];
    bool finished_ = false;
};

// The key id check alone, to refuse before downloading anything.
Status check_key_id(const PublicKey& key, const Signature& signature);

// Whole-buffer convenience for small inputs.
Status verify(const PublicKey& key, const Signature& signature, std::string_view data);

}  // namespace korvel::updater
