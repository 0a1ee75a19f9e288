// What the update feed sends: the release manifest with its Base64
// signature file, a signature file alone, a public key text.

#include "fuzz_support.hpp"
#include "updater/manifest.hpp"
#include "updater/minisign.hpp"

using namespace korvel;
namespace up = korvel::updater;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto text = fuzz::as_text(data, size);
    if (auto m = up::parse_manifest(text, "linux-x86_64")) {
        KORVEL_FUZZ_CHECK(up::is_https_url(m->url), m->url);
        auto again = up::parse_version(m->version_text);
        KORVEL_FUZZ_CHECK(again && *again == m->version, m->version_text);
        KORVEL_FUZZ_CHECK(m->notes.size() <= (64u << 10), "notes");
    }
    auto sig = up::parse_signature(text);
    auto key = up::parse_public_key(text);
    if (sig) {
        up::PublicKey k;
        k.key_id = sig->key_id;
        // An all-zero key never verifies anything.
        KORVEL_FUZZ_CHECK(!up::verify(k, *sig, text), "verified with a zero key");
    }
    if (key) KORVEL_FUZZ_CHECK(up::key_id_text(key->key_id).size() == 16, "key id");
    return 0;
}
