// Writes the program's icon as a PNG of the given size (a multiple of 32):
// the window icon's design, each pixel scaled up.
//   make_icon SIZE OUT.png

#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "shell/context.hpp"

namespace {

// Enlarges a 32 by 32 RGBA picture by repeating pixels, compresses it with zlib and writes it out
// as a PNG. The scanlines are built first, then each chunk is framed with its length and CRC, both
// stored most significant byte first as PNG requires. Chunks are appended in file order, so the
// header must come before the image data and the end marker last. Bad arguments exit with 2,
// failed compression or output with 1.
void put_u32(std::string& out, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((v >> s) & 0xff));
}

// The length counts only the data, while the CRC covers the type as well, so an empty chunk still
// has a CRC over its four type bytes.
void chunk(std::string& out, const char* type, const std::string& data) {
    put_u32(out, static_cast<std::uint32_t>(data.size()));
    std::string body = std::string(type, 4) + data;
    out += body;
    put_u32(out, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()),
                                                  static_cast<uInt>(body.size()))));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: make_icon SIZE OUT.png\n";
        return 2;
    }
    const int size = std::atoi(argv[1]);
    // atoi yields 0 for text without a leading number, which the lower bound rejects.
    if (size < 32 || size % 32 != 0 || size > 1024) {
        std::cerr << "SIZE must be a multiple of 32 up to 1024\n";
        return 2;
    }
    const int scale = size / 32;
    const auto px = korvel::shell::render_window_icon();
    std::string raw;
    for (int y = 0; y < size; ++y) {
        raw.push_back('\0');  // no filter
        for (int x = 0; x < size; ++x) {
            // Integer division maps back to the source: at size 64, x 5 and y 3 read column 2 of
            // row 1, byte offset 136.
            const auto* p = &px[static_cast<std::size_t>(((y / scale) * 32 + x / scale) * 4)];
            raw.append(reinterpret_cast<const char*>(p), 4);
        }
    }
    uLongf len = compressBound(static_cast<uLong>(raw.size()));
    std::string packed(len, '\0');
    if (compress2(reinterpret_cast<Bytef*>(packed.data()), &len, reinterpret_cast<const Bytef*>(raw.data()),
                  static_cast<uLong>(raw.size()), 9) != Z_OK)
        return 1;
    // compress2 has replaced the capacity in len with the actual size, so this drops the unused
    // tail.
    packed.resize(len);

    std::string png = "\x89PNG\r\n\x1a\n";
    std::string ihdr;
    put_u32(ihdr, static_cast<std::uint32_t>(size));
    put_u32(ihdr, static_cast<std::uint32_t>(size));
    // The explicit length keeps the zero bytes, where a plain C string would end.
    ihdr += std::string("\x08\x06\x00\x00\x00", 5);  // 8-bit RGBA
    chunk(png, "IHDR", ihdr);
    chunk(png, "IDAT", packed);
    chunk(png, "IEND", "");
    std::ofstream out(argv[2], std::ios::binary);
    out.write(png.data(), static_cast<std::streamsize>(png.size()));
    return out.good() ? 0 : 1;
}
