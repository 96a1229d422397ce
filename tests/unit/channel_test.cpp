// The job's event channel: unbounded, first in first out per sender, closed only once every
// sender is gone and the queue is drained, and a send to a departed receiver fails quietly.
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "backend/util/channel.hpp"

namespace vessik::backend {
namespace {

using Message = std::pair<int, int>;  // sender, sequence number

TEST(Channel, ManySendersKeepTheirOrderAndCloseAfterTheLast) {
    constexpr int senders = 8;
    constexpr int per_sender = 2000;
    auto [sender, receiver] = Channel<Message>::make();

    // The receiver runs while the senders send; it must not see "closed" while `sender` (held
    // here until every thread is done) is alive, so the final marker must reach it.
    std::vector<Message> received;
    std::thread reader([&, receiver = std::move(receiver)]() mutable {
        while (auto message = receiver.receive()) received.push_back(*message);
    });
    std::vector<std::thread> threads;
    for (int id = 0; id < senders; ++id) {
        threads.emplace_back([id, own = sender] {
            for (int seq = 0; seq < per_sender; ++seq) EXPECT_TRUE(own.send({id, seq}));
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_TRUE(sender.send({-1, 0}));
    { auto last = std::move(sender); }
    reader.join();

    ASSERT_EQ(received.size(), std::size_t{senders * per_sender + 1});
    EXPECT_EQ(received.back(), Message(-1, 0));
    std::vector<int> next(senders, 0);
    for (std::size_t i = 0; i + 1 < received.size(); ++i) {
        const auto [id, seq] = received[i];
        ASSERT_EQ(seq, next[id]) << "sender " << id << " out of order";
        ++next[id];
    }
}

TEST(Channel, QueuedValuesAreReceivedAfterTheSendersAreGone) {
    auto [sender, receiver] = Channel<int>::make();
    {
        const auto second = sender;
        for (int i = 0; i < 3; ++i) second.send(i);
        auto gone = std::move(sender);
    }
    for (int i = 0; i < 3; ++i) EXPECT_EQ(receiver.receive(), i);
    EXPECT_EQ(receiver.receive(), std::nullopt);
    EXPECT_EQ(receiver.receive(), std::nullopt);
}

// Copies count as senders; moved-from ones and reassigned ones do not.
TEST(Channel, SenderCopiesMovesAndAssignmentCountRight) {
    auto [a_sender, a_receiver] = Channel<int>::make();
    auto [b_sender, b_receiver] = Channel<int>::make();
    auto copy = a_sender;
    { auto moved = std::move(a_sender); }
    EXPECT_TRUE(copy.send(1));
    copy = b_sender;  // the last sender of a goes: a closes, b has two
    EXPECT_EQ(a_receiver.receive(), 1);
    EXPECT_EQ(a_receiver.receive(), std::nullopt);
    EXPECT_TRUE(copy.send(2));
    { auto gone = std::move(b_sender); }
    EXPECT_EQ(b_receiver.receive(), 2);
    { auto gone = std::move(copy); }
    EXPECT_EQ(b_receiver.receive(), std::nullopt);
}

TEST(Channel, SendAfterTheReceiverIsGoneFailsAndDropsTheValue) {
    auto [sender, receiver] = Channel<std::shared_ptr<int>>::make();
    auto queued = std::make_shared<int>(1);
    auto late = std::make_shared<int>(2);
    EXPECT_TRUE(sender.send(queued));
    { auto gone = std::move(receiver); }
    EXPECT_EQ(queued.use_count(), 1) << "values still queued are released with the receiver";
    EXPECT_FALSE(sender.send(late));
    EXPECT_EQ(late.use_count(), 1);
}

// The receiver blocks until a value arrives from another thread.
TEST(Channel, ReceiveWaitsForTheNextValue) {
    auto [sender, receiver] = Channel<int>::make();
    std::thread late([s = std::move(sender)] { s.send(7); });
    EXPECT_EQ(receiver.receive(), 7);
    late.join();
    EXPECT_EQ(receiver.receive(), std::nullopt);
}

}  // namespace
}  // namespace vessik::backend
