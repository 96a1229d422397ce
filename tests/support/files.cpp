// Files for tests; see files.hpp.
#include "support/files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>

#include "backend/util/unique_fd.hpp"

namespace vessik::testing {

ScratchDir::ScratchDir(const fs::path& parent) {
    std::string name = (parent / "vessik-test-XXXXXX").string();
    if (!::mkdtemp(name.data()))
        throw fs::filesystem_error("mkdtemp", parent,
                                   std::error_code(errno, std::generic_category()));
    path_ = name;
}

ScratchDir::~ScratchDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

void write_file(const fs::path& path, const std::string& content) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void sparse_file(const fs::path& path, std::uint64_t size) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary).close();
    fs::resize_file(path, size);
}

void random_file(const fs::path& path, std::uint64_t size) {
    std::mt19937_64 random(size);
    std::string data(size, '\0');
    for (auto& byte : data) byte = static_cast<char>(random());
    std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(size));
}

std::string random_bytes(std::size_t count) {
    return read_prefix("/dev/urandom", count);
}

std::string read_prefix(const fs::path& path, std::uint64_t count) {
    std::ifstream in(path, std::ios::binary);
    std::string data(count, '\0');
    in.read(data.data(), static_cast<std::streamsize>(count));
    data.resize(static_cast<std::size_t>(in.gcount()));
    return data;
}

std::string read_all(const fs::path& path) {
    return read_prefix(path, fs::file_size(path));
}

fs::path deep_scratch() {
    std::string name =
        ::access("/dev/shm", W_OK) == 0 ? "/dev/shm/vessik-deep-XXXXXX" : "/tmp/vessik-deep-XXXXXX";
    return ::mkdtemp(name.data());
}

void remove_tree(const fs::path& dir) {
    const std::string command = "rm -rf '" + dir.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
}

void deep_tree(const fs::path& root, int depth, std::size_t leaf_bytes) {
    fs::create_directories(root);
    backend::UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir);
    for (int level = 0; level < depth; ++level) {
        ASSERT_EQ(::mkdirat(dir.get(), "d", 0755), 0);
        backend::UniqueFd next(::openat(dir.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(next);
        dir = std::move(next);
    }
    backend::UniqueFd leaf(::openat(dir.get(), "leaf", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(leaf);
    const std::string bytes(leaf_bytes, 'x');
    ASSERT_EQ(::write(leaf.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

}  // namespace vessik::testing
