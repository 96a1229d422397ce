// The map is parsed with expat, a small, well-kept streaming XML parser that every platform we
// build for ships; a document type declaration is refused outright, so no entity of the file's
// own is ever expanded. Every number is checked against the others before anything is written:
// a map that disagrees with itself would write blocks to the wrong places.
#include "backend/write/block_map.hpp"

#include <expat.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <map>

#include "backend/util/system_error.hpp"
#include "backend/util/unique_fd.hpp"

namespace vessik::backend {
namespace {

// Blocks that are not a power of two, or beyond this, are not what any tool writes.
constexpr std::uint64_t max_block_size = 1 << 24;

std::string invalid(std::string_view detail) {
    return "块映射文件无效: " + std::string(detail);
}

std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

std::optional<std::uint64_t> number(std::string_view text) {
    text = trimmed(text);
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

bool is_hex(std::string_view text, std::size_t length) {
    if (text.size() != length) return false;
    for (const char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// What the parser collects: the text of each top-level element, the ranges and their
// checksum attributes, and the first thing that was wrong.
struct Collected {
    int depth = 0;
    std::string version;
    std::string element;  // the element whose text is being gathered
    std::string text;
    std::map<std::string, std::string> fields;
    bool in_block_map = false;
    std::vector<std::pair<std::string, std::string>> ranges;  // text, checksum attribute
    std::string range_checksum;
    std::string error;
    XML_Parser parser = nullptr;

    void refuse(std::string why) {
        if (error.empty()) error = std::move(why);
        XML_StopParser(parser, XML_FALSE);
    }
};

std::string attribute(const XML_Char** attributes, std::string_view name) {
    for (; attributes[0]; attributes += 2)
        if (name == attributes[0]) return attributes[1];
    return {};
}

void XMLCALL on_start(void* data, const XML_Char* name, const XML_Char** attributes) {
    auto& c = *static_cast<Collected*>(data);
    const std::string_view element(name);
    ++c.depth;
    if (c.depth == 1) {
        if (element != "bmap") return c.refuse("the root element is not <bmap>");
        c.version = attribute(attributes, "version");
        return;
    }
    if (c.depth == 2) {
        c.element = element;
        c.text.clear();
        if (element == "BlockMap") c.in_block_map = true;
        return;
    }
    if (c.depth == 3 && c.in_block_map && element == "Range") {
        c.element = "Range";
        c.text.clear();
        c.range_checksum = attribute(attributes, "chksum");
        if (c.range_checksum.empty()) c.range_checksum = attribute(attributes, "sha1");
        return;
    }
    c.refuse("unexpected element <" + std::string(element) + ">");
}

void XMLCALL on_end(void* data, const XML_Char* name) {
    auto& c = *static_cast<Collected*>(data);
    const std::string_view element(name);
    if (c.depth == 3 && element == "Range") {
        c.ranges.emplace_back(c.text, c.range_checksum);
    } else if (c.depth == 2 && element != "BlockMap") {
        if (!c.fields.emplace(c.element, c.text).second)
            c.refuse("<" + c.element + "> appears twice");
    } else if (c.depth == 2) {
        c.in_block_map = false;
    }
    c.element.clear();
    c.text.clear();
    --c.depth;
}

void XMLCALL on_text(void* data, const XML_Char* text, int length) {
    auto& c = *static_cast<Collected*>(data);
    if (!c.element.empty()) c.text.append(text, static_cast<std::size_t>(length));
}

void XMLCALL on_doctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    static_cast<Collected*>(data)->refuse("a document type declaration is not allowed");
}

Result<Collected> collect(std::string_view xml) {
    Collected collected;
    const std::unique_ptr<std::remove_pointer_t<XML_Parser>, decltype(&XML_ParserFree)> parser(
        XML_ParserCreate(nullptr), &XML_ParserFree);
    if (!parser) return fail(invalid("out of memory"));
    collected.parser = parser.get();
    XML_SetUserData(parser.get(), &collected);
    XML_SetElementHandler(parser.get(), on_start, on_end);
    XML_SetCharacterDataHandler(parser.get(), on_text);
    XML_SetStartDoctypeDeclHandler(parser.get(), on_doctype);
    const auto status = XML_Parse(parser.get(), xml.data(), static_cast<int>(xml.size()), XML_TRUE);
    if (!collected.error.empty()) return fail(invalid(collected.error));
    if (status != XML_STATUS_OK)
        return fail(invalid(std::string(XML_ErrorString(XML_GetErrorCode(parser.get()))) +
                            " at line " + std::to_string(XML_GetCurrentLineNumber(parser.get()))));
    return collected;
}

Result<std::uint64_t> field(const Collected& c, const std::string& name) {
    const auto found = c.fields.find(name);
    if (found == c.fields.end()) return fail(invalid("<" + name + "> is missing"));
    const auto value = number(found->second);
    if (!value) return fail(invalid("<" + name + "> is not a number"));
    return *value;
}

}  // namespace

std::uint64_t BlockMap::length(const MappedRange& range) const {
    const std::uint64_t end = std::min((range.last + 1) * block_size, image_size);
    return end - offset(range);
}

std::uint64_t BlockMap::mapped_bytes() const {
    std::uint64_t total = 0;
    for (const auto& range : ranges) total += length(range);
    return total;
}

namespace {

// bmaptool's own check of the map: 1.3 carries a SHA-1 of the file in <BmapFileSHA1>, 1.4 and
// 2.0 one of the map's checksum type in <BmapFileChecksum>, each taken over the file with that
// value written as zeros. A map damaged or edited since it was made (a range left out would
// leave that part of the stick unwritten) is refused; a map without one is taken as it is.
Outcome check_file_checksum(std::string_view xml, const Collected& c, ChecksumType type) {
    auto found = c.fields.find("BmapFileChecksum");
    if (found == c.fields.end()) {
        found = c.fields.find("BmapFileSHA1");
        type = ChecksumType::sha1;
    }
    if (found == c.fields.end()) return {};
    const auto expected = lower(trimmed(found->second));
    if (!is_hex(expected, type == ChecksumType::sha256 ? 64 : 40))
        return fail(invalid("the map's own checksum is not one"));
    // The value as it is written, zeroed wherever it appears, as bmaptool does.
    const auto written = trimmed(found->second);
    std::string zeroed(xml);
    for (auto at = zeroed.find(written); at != std::string::npos;
         at = zeroed.find(written, at + written.size()))
        zeroed.replace(at, written.size(), written.size(), '0');
    RangeHasher hasher(type);
    hasher.update(zeroed.data(), zeroed.size());
    if (hasher.finish() != expected)
        return fail(invalid("the map's own checksum does not match: it was changed or damaged"));
    return {};
}

}  // namespace

Result<BlockMap> parse_block_map(std::string_view xml) {
    auto collected = collect(xml);
    if (!collected) return fail(std::move(collected.error()));
    const auto& c = *collected;

    // 1.0 to 1.3 name SHA-1 checksums in a `sha1` attribute; 1.4 and 2.0 say their type.
    const auto dot = c.version.find('.');
    const auto major = number(std::string_view(c.version).substr(0, dot));
    if (!major || (*major != 1 && *major != 2))
        return fail(invalid("unsupported version \"" + c.version + "\""));

    BlockMap map;
    for (auto [name, slot] :
         {std::pair{"ImageSize", &map.image_size}, std::pair{"BlockSize", &map.block_size},
          std::pair{"BlocksCount", &map.blocks_count},
          std::pair{"MappedBlocksCount", &map.mapped_blocks}}) {
        auto value = field(c, name);
        if (!value) return fail(std::move(value.error()));
        *slot = *value;
    }
    if (const auto type = c.fields.find("ChecksumType"); type != c.fields.end()) {
        const auto name = trimmed(type->second);
        if (name == "sha256")
            map.checksum_type = ChecksumType::sha256;
        else if (name == "sha1")
            map.checksum_type = ChecksumType::sha1;
        else
            return fail(invalid("unknown checksum type \"" + std::string(name) + "\""));
    } else if (*major == 1) {
        map.checksum_type = ChecksumType::sha1;
    } else {
        return fail(invalid("<ChecksumType> is missing"));
    }

    if (map.block_size == 0 || map.block_size > max_block_size ||
        (map.block_size & (map.block_size - 1)) != 0)
        return fail(invalid("block size " + std::to_string(map.block_size)));
    if (map.blocks_count != (map.image_size + map.block_size - 1) / map.block_size)
        return fail(invalid("BlocksCount does not match ImageSize"));

    const std::size_t digits = map.checksum_type == ChecksumType::sha256 ? 64 : 40;
    std::uint64_t mapped = 0;
    for (const auto& [text, checksum] : c.ranges) {
        const auto span = trimmed(text);
        const auto dash = span.find('-');
        const auto first = number(span.substr(0, dash));
        const auto last = dash == std::string_view::npos ? first : number(span.substr(dash + 1));
        if (!first || !last || *last < *first)
            return fail(invalid("range \"" + std::string(span) + "\""));
        if (*last >= map.blocks_count)
            return fail(invalid("range " + std::string(span) + " lies past the image's end"));
        if (!map.ranges.empty() && *first <= map.ranges.back().last)
            return fail(invalid("range " + std::string(span) + " is out of order"));
        auto sum = lower(trimmed(checksum));
        if (!sum.empty() && !is_hex(sum, digits))
            return fail(invalid("checksum of range " + std::string(span)));
        mapped += *last - *first + 1;
        map.ranges.push_back({*first, *last, std::move(sum)});
    }
    if (mapped != map.mapped_blocks)
        return fail(invalid("MappedBlocksCount does not match the ranges"));
    if (auto whole = check_file_checksum(xml, c, map.checksum_type); !whole)
        return fail(std::move(whole.error()));
    return map;
}

namespace {

// The whole of an opened map file.
Result<std::string> read_map(const UniqueFd& fd) {
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return fail("无法读取块映射文件: " + last_system_error());
    if (!S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) > max_block_map_bytes)
        return fail(invalid("not a map file"));
    std::string text(static_cast<std::size_t>(info.st_size), '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        const ssize_t n =
            ::pread(fd.get(), text.data() + got, text.size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail("无法读取块映射文件: " + last_system_error());
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    text.resize(got);
    return text;
}

}  // namespace

Result<std::string> read_block_map_file(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) return fail("无法读取块映射文件: " + last_system_error());
    return read_map(fd);
}

Result<std::string> read_block_map_beside(const std::filesystem::path& path, uid_t user) {
    const auto ignored = [&](std::string why) {
        return fail("忽略镜像旁的块映射文件 " + path.string() + "：" + std::move(why));
    };
    const auto unsafe = [&] { return ignored("其他用户可以修改或替换它"); };
    const auto trusted_owner = [user](const struct stat& info) {
        return info.st_uid == user || info.st_uid == 0;
    };
    const auto folder_path =
        path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
    const UniqueFd folder(
        ::open(folder_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!folder) return ignored(last_system_error());
    struct stat dir {};
    if (::fstat(folder.get(), &dir) != 0) return ignored(last_system_error());
    const bool others_may_write = (dir.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    if (!trusted_owner(dir) || (others_may_write && !(dir.st_mode & S_ISVTX))) return unsafe();

    const UniqueFd fd(::openat(folder.get(), path.filename().c_str(),
                               O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW));
    if (!fd) return errno == ELOOP ? unsafe() : ignored(last_system_error());
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return ignored(last_system_error());
    if (!S_ISREG(info.st_mode) || !trusted_owner(info) || (info.st_mode & (S_IWGRP | S_IWOTH)))
        return unsafe();
    return read_map(fd);
}

bool has_range_checksums(const BlockMap& map) {
    return std::ranges::none_of(map.ranges,
                                [](const MappedRange& range) { return range.checksum.empty(); });
}

std::optional<std::filesystem::path> find_block_map(const std::filesystem::path& image) {
    std::string name = image.filename().string();
    for (std::string_view suffix : {".xz", ".gz", ".bz2", ".zst", ".lzo", ".tgz", ".tar"}) {
        if (name.size() > suffix.size() && name.ends_with(suffix)) {
            name.resize(name.size() - suffix.size());
            break;
        }
    }
    const auto dir = image.parent_path();
    std::vector<std::filesystem::path> candidates{dir / (name + ".bmap")};
    if (const auto dot = name.rfind('.'); dot != std::string::npos && dot != 0)
        candidates.push_back(dir / (name.substr(0, dot) + ".bmap"));
    std::error_code error;
    for (const auto& candidate : candidates)
        if (std::filesystem::is_regular_file(candidate, error)) return candidate;
    return std::nullopt;
}

Outcome check_map_fits(const BlockMap& map, std::optional<std::uint64_t> image_size) {
    if (image_size && *image_size != map.image_size) return fail("块映射与镜像不符");
    return {};
}

std::string range_mismatch_text(const MappedRange& range) {
    return "块映射校验失败：块 " + std::to_string(range.first) + "-" + std::to_string(range.last) +
           " 的数据与块映射中的校验和不同";
}

struct RangeHasher::State {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    ~State() { EVP_MD_CTX_free(context); }
};

RangeHasher::RangeHasher(ChecksumType type) : type_(type), state_(std::make_unique<State>()) {
    if (!state_->context) throw std::bad_alloc();
    EVP_DigestInit_ex(state_->context, type_ == ChecksumType::sha256 ? EVP_sha256() : EVP_sha1(),
                      nullptr);
}

RangeHasher::~RangeHasher() = default;

void RangeHasher::update(const char* data, std::size_t length) {
    EVP_DigestUpdate(state_->context, data, length);
}

std::string RangeHasher::finish() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(state_->context, digest.data(), &length);
    EVP_DigestInit_ex(state_->context, type_ == ChecksumType::sha256 ? EVP_sha256() : EVP_sha1(),
                      nullptr);
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        text.push_back(hex[digest[i] >> 4]);
        text.push_back(hex[digest[i] & 15]);
    }
    return text;
}

}  // namespace vessik::backend
