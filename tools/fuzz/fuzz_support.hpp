#pragma once
// Shared bits of the fuzz targets: a private directory per process, input
// written to a file, and property checks that stop the run like a crash.

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "util/paths.hpp"

namespace korvel::fuzz {

namespace fs = std::filesystem;

// A fresh directory for this process, installed as HOME for every path the
// library computes; removed at exit.
inline const fs::path& private_home() {
    static const fs::path dir = [] {
        std::string tmpl = (fs::temp_directory_path() / "korvel-fuzz-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) std::abort();
        fs::path p = tmpl;
        ::setenv("HOME", p.c_str(), 1);
        ::unsetenv("XDG_CONFIG_HOME");
        ::unsetenv("XDG_DATA_HOME");
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(private_home(), ec);
        });
        return p;
    }();
    return dir;
}

inline void write_bytes(const fs::path& p, std::string_view bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

[[noreturn]] inline void fail(const char* what, std::string_view detail = {}) {
    std::fprintf(stderr, "property violated: %s\n%.*s\n", what, static_cast<int>(detail.size()), detail.data());
    std::abort();
}

#define KORVEL_FUZZ_CHECK(cond, detail) \
    do {                                \
        if (!(cond)) ::korvel::fuzz::fail(#cond, (detail)); \
    } while (0)

}  // namespace korvel::fuzz
