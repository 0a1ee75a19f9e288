/*
 * Turns minisign key and signature text into fixed-size structs and checks a file against them.
 * Parsing splits the text into lines, decodes the Base64 ones and copies fields out at fixed
 * offsets once the length and the two-letter mark are right. A Verifier takes copies of both
 * structs and hashes data as it arrives, so bytes given to update() stay unproven until finish()
 * returns success. verify() runs the same steps on one buffer.
 */
#include "updater/minisign.hpp"

#include <sodium.h>

#include <cstring>
#include <mutex>
#include <vector>

namespace korvel::updater {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";
// Far beyond any real signature file; bounds what a feed can make us parse.
constexpr std::size_t kMaxSignatureText = 8192;
// The limit applies before decoding, so 1024 characters of Base64 become at most 768 bytes of key
// file text.
constexpr std::size_t kMaxKeyText = 1024;

// Both base64_decode() and the Verifier constructor call this, since either may be the first to
// use libsodium. Threads that arrive together wait until the one setup call is done.
void sodium_ready() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (sodium_init() < 0) std::abort();  // no usable random source: nothing here can work
    });
}

// Splits into lines on "\n" (a "\r" before it is dropped).
std::vector<std::string_view> lines_of(std::string_view text) {
    // The views point into the caller's text, which must outlive them. A final "\n" adds no empty
    // line: "a\nb\n" gives two lines, "a\nb\n\n" gives three, and empty text gives none.
    std::vector<std::string_view> out;
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return out;
}

// Verifier holds the hash state as 384 raw bytes, which lets its header do without sodium.h. The
// build stops here if the real state is larger.
static_assert(sizeof(crypto_generichash_state) <= 384, "BLAKE2b state does not fit");

}  // namespace

std::string key_id_text(const KeyId& id) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    // The id is stored least significant byte first, so it is walked backwards: bytes 01 02 ... 08
    // print as 0807060504030201.
    for (auto it = id.rbegin(); it != id.rend(); ++it) {
        out.push_back(hex[*it >> 4]);
        out.push_back(hex[*it & 0xf]);
    }
    return out;
}

Result<std::string> base64_decode(std::string_view text) {
    sodium_ready();
    // Room for each full group of four characters plus a partial one: 56 characters get 45 bytes,
    // of which 42 are used.
    std::string out(text.size() / 4 * 3 + 3, '\0');
    std::size_t len = 0;
    // Given an end pointer, libsodium reports success even when it stopped early at a foreign
    // character. Without the comparison below, "QUJD!" would decode as "ABC".
    const char* end = nullptr;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                          nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return err(ErrorCode::InvalidInput, "not valid Base64");
    out.resize(len);
    return out;
}

Result<PublicKey> parse_public_key(std::string_view text) {
    if (text.size() > kMaxKeyText) return err(ErrorCode::InvalidInput, "Invalid public key: too long");
    // Declared outside the branch because text and the line views point into it until the key line
    // is decoded.
    std::string decoded;
    // A bare key line has 56 characters, 58 with "\r\n", so it stays under 60. The shortest key
    // file (19-character prefix, newline, 56 characters) is 76 bytes, or 104 in Base64, and goes
    // over.
    if (text.rfind(kUntrusted, 0) != 0 && text.size() > 60) {
        // Base64 of the whole key file, as the configuration holds it.
        auto d = base64_decode(text);
        if (!d) return err(ErrorCode::InvalidInput, "Invalid public key: not valid Base64");
        decoded = std::move(d).value();
        text = decoded;
    }
    auto lines = lines_of(text);
    std::string_view key_line;
    if (lines.size() == 1)
        key_line = lines[0];
    else if (lines.size() == 2 && lines[0].rfind(kUntrusted, 0) == 0)
        key_line = lines[1];
    else
        return err(ErrorCode::InvalidInput, "Invalid public key: expected a comment line and a key line");
    auto raw = base64_decode(key_line);
    // The 42 bytes are the mark "Ed", 8 of key id and 32 of key.
    if (!raw || raw->size() != 42) return err(ErrorCode::InvalidInput, "Invalid public key: malformed key line");
    if (raw->compare(0, 2, "Ed") != 0) return err(ErrorCode::InvalidInput, "Invalid public key: not an Ed25519 key");
    PublicKey pk;
    std::memcpy(pk.key_id.data(), raw->data() + 2, 8);
    std::memcpy(pk.key.data(), raw->data() + 10, 32);
    return pk;
}

Result<Signature> parse_signature(std::string_view text) {
    if (text.size() > kMaxSignatureText) return err(ErrorCode::InvalidInput, "Invalid signature: too long");
    auto lines = lines_of(text);
    // lines_of() already absorbs one final newline, so a fifth, empty line means a blank line
    // after the fourth. One is let through, two are not.
    if (lines.size() == 5 && lines[4].empty()) lines.pop_back();
    if (lines.size() != 4 || lines[0].rfind(kUntrusted, 0) != 0 || lines[2].rfind(kTrusted, 0) != 0)
        return err(ErrorCode::InvalidInput, "Invalid signature: expected the four lines of a minisign signature");
    auto raw = base64_decode(lines[1]);
    // The 74 bytes are the mark, 8 of key id and 64 of signature. The mark differs from the key's
    // only in case: "ED" here, "Ed" there.
    if (!raw || raw->size() != 74) return err(ErrorCode::InvalidInput, "Invalid signature: malformed signature line");
    if (raw->compare(0, 2, "ED") != 0)
        return err(ErrorCode::InvalidInput, "Invalid signature: only prehashed (ED) signatures are accepted");
    auto global = base64_decode(lines[3]);
    if (!global || global->size() != 64)
        return err(ErrorCode::InvalidInput, "Invalid signature: malformed trusted comment signature");
    Signature s;
    std::memcpy(s.key_id.data(), raw->data() + 2, 8);
    std::memcpy(s.signature.data(), raw->data() + 10, 64);
    s.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
    std::memcpy(s.global_signature.data(), global->data(), 64);
    return s;
}

// The id is only a label, so a match proves nothing by itself. A mismatch gets a clearer message
// here than a failed signature could give.
Status check_key_id(const PublicKey& key, const Signature& signature) {
    if (key.key_id != signature.key_id)
        return err(ErrorCode::InvalidInput, "The signature was made with key " + key_id_text(signature.key_id) +
                                                ", not with the trusted key " + key_id_text(key.key_id));
    return {};
}

Verifier::Verifier(const PublicKey& key, const Signature& signature) : key_(key), sig_(signature) {
    sodium_ready();
    crypto_generichash_init(reinterpret_cast<crypto_generichash_state*>(state_), nullptr, 0,
                            crypto_generichash_BYTES_MAX);
}

Verifier::~Verifier() { sodium_memzero(state_, sizeof state_); }

void Verifier::update(std::string_view data) {
    crypto_generichash_update(reinterpret_cast<crypto_generichash_state*>(state_),
                              reinterpret_cast<const unsigned char*>(data.data()), data.size());
}

Status Verifier::finish() {
    if (finished_) return err("The verification has already finished");
    // Set before the checks, so a failed attempt uses up the object too: the hash state cannot be
    // finalised twice.
    finished_ = true;
    KORVEL_TRY(check_key_id(key_, sig_));
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash_final(reinterpret_cast<crypto_generichash_state*>(state_), digest, sizeof digest);
    if (crypto_sign_verify_detached(sig_.signature.data(), digest, sizeof digest, key_.key.data()) != 0)
        return err(ErrorCode::InvalidInput, "The signature does not match the file");
    // The global signature covers the 64 signature bytes followed by the comment without its
    // prefix, so a 40-character comment makes 104 bytes to verify. This ties the comment to this
    // one file signature.
    std::string signed_comment(reinterpret_cast<const char*>(sig_.signature.data()), sig_.signature.size());
    signed_comment += sig_.trusted_comment;
    if (crypto_sign_verify_detached(sig_.global_signature.data(),
                                    reinterpret_cast<const unsigned char*>(signed_comment.data()),
                                    signed_comment.size(), key_.key.data()) != 0)
        return err(ErrorCode::InvalidInput, "The trusted comment's signature does not verify");
    return {};
}

Status verify(const PublicKey& key, const Signature& signature, std::string_view data) {
    Verifier v(key, signature);
    v.update(data);
    return v.finish();
}

}  // namespace korvel::updater
