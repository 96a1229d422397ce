// Two stages that overlap: a producer thread fills a fixed set of page-aligned buffers (by
// decoding the image, or by reading the device back) while the caller consumes the filled ones
// in order. The set is bounded, so memory stays the same whatever the size of the image, and
// the producer runs at most `depth` chunks ahead.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backend/write/aligned_buffer.hpp"
#include "backend/util/result.hpp"

namespace vessik::backend {

class ChunkPipeline {
  public:
    // Fills `buffer` (capacity bytes, page-aligned) with the next chunk; 0 at the end. Every
    // chunk but the last must be full, so chunk i always starts at i * capacity.
    using Fill = std::function<Result<std::size_t>(char* buffer, std::size_t capacity)>;

    struct Chunk {
        const char* data = nullptr;
        std::size_t length = 0;  // 0: the producer has reached the end
    };

    ChunkPipeline(std::size_t chunk_size, std::size_t depth, Fill fill);
    // Stops the producer (after its current fill) and waits for it.
    ~ChunkPipeline();
    ChunkPipeline(const ChunkPipeline&) = delete;
    ChunkPipeline& operator=(const ChunkPipeline&) = delete;

    // The next chunk, waiting for it; gives the previous one back to the producer. The
    // producer's error text once it failed.
    Result<Chunk> next();

  private:
    struct Filled {
        std::size_t buffer;
        std::size_t length;
    };
    void produce();

    std::size_t chunk_size_;
    Fill fill_;
    std::vector<AlignedBuffer> buffers_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::size_t> free_;
    std::deque<Filled> filled_;
    std::optional<std::string> error_;
    bool ended_ = false;
    bool stopping_ = false;
    std::optional<std::size_t> held_;  // the buffer the caller holds
    std::thread producer_;
};

}  // namespace vessik::backend
