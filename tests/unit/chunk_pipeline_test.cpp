// The decode/write pipeline's hand-over: chunks arrive whole and in order, a producer's failure
// arrives after the chunks it filled before it, and a consumer that stops early is not held up
// by a producer waiting for a free buffer.
#include <gtest/gtest.h>

#include <numeric>

#include "backend/write/chunk_pipeline.hpp"

namespace vessik::backend {
namespace {

// Fills each chunk with its own number; `chunks` full chunks and then a short one of 10 bytes.
ChunkPipeline::Fill numbered(std::size_t chunks, std::optional<std::string> error_at_end) {
    return [chunks, error_at_end, next = std::size_t{0}](
               char* buffer, std::size_t capacity) mutable -> Result<std::size_t> {
        const std::size_t index = next++;
        if (index > chunks) {
            if (error_at_end) return fail(*error_at_end);
            return 0;
        }
        const std::size_t length = index == chunks ? 10 : capacity;
        std::fill_n(buffer, length, static_cast<char>('a' + index));
        return length;
    };
}

TEST(ChunkPipeline, DeliversEveryChunkInOrderThenTheEndOrTheError) {
    for (const auto& error :
         {std::optional<std::string>{}, std::optional<std::string>{"读取失败: boom"}}) {
        SCOPED_TRACE(error.value_or("no error"));
        // Fewer buffers than chunks: the producer must wait for buffers to come back.
        ChunkPipeline pipeline(4096, 2, numbered(7, error));
        for (std::size_t index = 0; index <= 7; ++index) {
            auto chunk = pipeline.next();
            ASSERT_TRUE(chunk) << chunk.error();
            ASSERT_EQ(chunk->length, index == 7 ? 10u : 4096u);
            EXPECT_EQ(std::string(chunk->data, chunk->length),
                      std::string(chunk->length, static_cast<char>('a' + index)));
        }
        const auto last = pipeline.next();
        if (error) {
            EXPECT_EQ(last, fail(*error));
        } else {
            ASSERT_TRUE(last);
            EXPECT_EQ(last->length, 0u);
        }
    }
}

TEST(ChunkPipeline, ConsumerThatStopsEarlyEndsTheProducer) {
    // An endless producer, blocked on a full queue when the pipeline goes.
    ChunkPipeline pipeline(
        4096, 3, [](char*, std::size_t capacity) -> Result<std::size_t> { return capacity; });
    ASSERT_TRUE(pipeline.next());
}  // the destructor returns: the test ends

}  // namespace
}  // namespace vessik::backend
