// Files are decompressed per request rather than kept unpacked: the page loads them once, and
// the process keeps only the compressed table in memory afterwards.
#include "shell/assets.hpp"

#include <brotli/decode.h>

#include <memory>

#include "shell/asset_table.hpp"

namespace vessik::shell {
namespace {

Result<std::string> decompress(std::span<const unsigned char> compressed) {
    std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
    if (!decoder) return fail("无法解压页面文件");
    std::string out;
    const uint8_t* next_in = compressed.data();
    std::size_t available_in = compressed.size();
    for (;;) {
        char buffer[16384];
        uint8_t* next_out = reinterpret_cast<uint8_t*>(buffer);
        std::size_t available_out = sizeof buffer;
        const auto status = BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in,
                                                          &available_out, &next_out, nullptr);
        out.append(buffer, sizeof buffer - available_out);
        if (status == BROTLI_DECODER_RESULT_SUCCESS) return out;
        if (status == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
        // An error, or input that ends before the stream does.
        return fail("无法解压页面文件");
    }
}

bool ends_with(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

}  // namespace

std::string content_type_of(std::string_view path) {
    if (ends_with(path, ".html")) return "text/html; charset=utf-8";
    if (ends_with(path, ".css")) return "text/css; charset=utf-8";
    if (ends_with(path, ".js") || ends_with(path, ".mjs")) return "text/javascript; charset=utf-8";
    if (ends_with(path, ".svg")) return "image/svg+xml";
    if (ends_with(path, ".png")) return "image/png";
    if (ends_with(path, ".json")) return "application/json";
    return "application/octet-stream";
}

Result<std::optional<ServedFile>> serve_asset(std::string_view path) {
    if (path == "/" || path.empty()) path = "/index.html";
    for (const auto& asset : asset_table()) {
        if (asset.path != path) continue;
        auto body = decompress(asset.brotli);
        if (!body) return fail(body.error());
        return ServedFile{std::move(*body), content_type_of(path)};
    }
    return std::optional<ServedFile>{};
}

}  // namespace vessik::shell
