#pragma once
// libcurl, opened on first use instead of linked: it brings the TLS stack and
// its company (OpenSSL, GnuTLS through librtmp, Kerberos, LDAP, SSH), whose
// mapping and relocation the window's start would otherwise pay for long
// before its first request. Only the functions used here are looked up.

#include <curl/curl.h>

#include "error.hpp"

namespace korvel::net {

struct CurlApi {
    decltype(&::curl_easy_init) easy_init;
    decltype(&::curl_easy_cleanup) easy_cleanup;
    decltype(&::curl_easy_setopt) easy_setopt;
    decltype(&::curl_easy_getinfo) easy_getinfo;
    decltype(&::curl_easy_perform) easy_perform;
    decltype(&::curl_easy_strerror) easy_strerror;
    decltype(&::curl_slist_append) slist_append;
    decltype(&::curl_slist_free_all) slist_free_all;
    decltype(&::curl_multi_init) multi_init;
    decltype(&::curl_multi_cleanup) multi_cleanup;
    decltype(&::curl_multi_add_handle) multi_add_handle;
    decltype(&::curl_multi_remove_handle) multi_remove_handle;
    decltype(&::curl_multi_perform) multi_perform;
    decltype(&::curl_multi_poll) multi_poll;
    decltype(&::curl_multi_info_read) multi_info_read;
    decltype(&::curl_url) url;
    decltype(&::curl_url_cleanup) url_cleanup;
    decltype(&::curl_url_set) url_set;
    decltype(&::curl_url_get) url_get;
    decltype(&::curl_free) free;
};

// The library, opened and initialised once (from any thread); an error when
// it cannot be opened or lacks one of the functions.
const Result<const CurlApi*>& curl_api();

// The library's functions once curl_api() has succeeded.
inline const CurlApi& curl_loaded() { return *curl_api().value(); }

}  // namespace korvel::net
