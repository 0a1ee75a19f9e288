/*
 * Loads libcurl at run time and hands out one process-wide table of its functions. The first call
 * to curl_api opens the library, resolves each symbol and runs curl's global initialisation; later
 * calls get the same stored result. A failure is stored too, so a library installed afterwards is
 * not picked up until the process restarts.
 */
#include "net/curl_api.hpp"

#include <dlfcn.h>

#include <mutex>
#include <string>
#include <type_traits>

namespace korvel::net {

namespace {

// The soname of libcurl's ABI since 7.16.
constexpr const char* kLibrary = "libcurl.so.4";

Result<const CurlApi*> open_library() {
    // Never closed: detached work may hold handles until the process exits.
    void* lib = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        // dlerror clears its message when read, so it is called once and the pointer kept.
        const char* why = dlerror();
        return err(ErrorCode::Unavailable, std::string("cannot load ") + kLibrary + ": " + (why ? why : "unknown error"));
    }
    static CurlApi api;
    std::string missing;
    auto bind = [&](auto& fn, const char* name) {
        // fn is a reference, so the cast needs the plain pointer type beneath it.
        fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(lib, name));
        // Keeps the first absent name only: without curl_multi_poll and curl_url, the error names
        // curl_multi_poll.
        if (!fn && missing.empty()) missing = name;
    };
    bind(api.easy_init, "curl_easy_init");
    bind(api.easy_cleanup, "curl_easy_cleanup");
    bind(api.easy_setopt, "curl_easy_setopt");
    bind(api.easy_getinfo, "curl_easy_getinfo");
    bind(api.easy_perform, "curl_easy_perform");
    bind(api.easy_strerror, "curl_easy_strerror");
    bind(api.slist_append, "curl_slist_append");
    bind(api.slist_free_all, "curl_slist_free_all");
    bind(api.multi_init, "curl_multi_init");
    bind(api.multi_cleanup, "curl_multi_cleanup");
    bind(api.multi_add_handle, "curl_multi_add_handle");
    bind(api.multi_remove_handle, "curl_multi_remove_handle");
    bind(api.multi_perform, "curl_multi_perform");
    bind(api.multi_poll, "curl_multi_poll");
    bind(api.multi_info_read, "curl_multi_info_read");
    bind(api.url, "curl_url");
    bind(api.url_cleanup, "curl_url_cleanup");
    bind(api.url_set, "curl_url_set");
    bind(api.url_get, "curl_url_get");
    bind(api.free, "curl_free");
    // decltype takes just the type from the header, so this adds no link-time need for libcurl.
    decltype(&::curl_global_init) global_init = nullptr;
    bind(global_init, "curl_global_init");
    // Must come before the call below, since global_init may be null.
    if (!missing.empty()) return err(ErrorCode::Unavailable, std::string(kLibrary) + " has no " + missing);
    // Not thread-safe on every libcurl, hence under the once; cleanup is
    // left to process exit.
    if (global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
        return err(ErrorCode::Unavailable, std::string("cannot initialise ") + kLibrary);
    return &api;
}

}  // namespace

const Result<const CurlApi*>& curl_api() {
    static std::once_flag once;
    static Result<const CurlApi*> loaded = err("not loaded");
    // Threads arriving during the load wait here, so none sees the placeholder error or a
    // half-filled table.
    std::call_once(once, [] { loaded = open_library(); });
    return loaded;
}

}  // namespace korvel::net
