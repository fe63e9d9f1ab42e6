/*
 * Checks a channel that holds at most one waiting value between a sender and a receiver. Receiving
 * empties the slot, so a later send can succeed. Once the slot is empty and the sender is gone,
 * receiving returns nullopt instead of waiting. Tests end one side early by moving it into a
 * short-lived local.
 */
#include "base/one_slot_channel.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace korvaset::base {
namespace {

TEST(OneSlotChannel, ValueSentBeforeOrAfterTheSenderGoesIsReceived) {
  {
    auto [tx, rx] = one_slot_channel<std::string>();
    EXPECT_TRUE(tx.send("evet"));
    EXPECT_EQ(rx.receive(), "evet");
  }
  {
    auto [tx, rx] = one_slot_channel<std::string>();
    {
      auto gone = std::move(tx);
      EXPECT_TRUE(gone.send("sonra"));
    }
    EXPECT_EQ(rx.receive(), "sonra");
    EXPECT_EQ(rx.receive(), std::nullopt);  // taken; the sender is gone, so nothing more comes
  }
}

TEST(OneSlotChannel, SenderDroppedWithoutSendingClosesIt) {
  auto [tx, rx] = one_slot_channel<bool>();
  { auto dropped = std::move(tx); }
  EXPECT_EQ(rx.receive(), std::nullopt);
}

TEST(OneSlotChannel, HoldsOneValueOnly) {
  auto [tx, rx] = one_slot_channel<int>();
  EXPECT_TRUE(tx.send(1));
  // A full slot refuses the new value at once and keeps the old one, as the next receive shows.
  EXPECT_FALSE(tx.send(2));
  EXPECT_EQ(rx.receive(), 1);
  EXPECT_TRUE(tx.send(3));
  EXPECT_EQ(rx.receive(), 3);
}

TEST(OneSlotChannel, SendingToAGoneReceiverFails) {
  auto [tx, rx] = one_slot_channel<int>();
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.send(1));
}

TEST(OneSlotChannel, ReceiverWaitsForAnotherThread) {
  for (const bool send : {true, false}) {
    auto [tx, rx] = one_slot_channel<bool>();
    // The thread owns the sender, so when it ends without sending, the sender's destruction must
    // wake the receiver. Receiving before the join makes this a real wait.
    std::thread other([tx = std::move(tx), send]() mutable {
      if (send) tx.send(true);
    });
    EXPECT_EQ(rx.receive(), send ? std::optional<bool>(true) : std::nullopt);
    other.join();
  }
}

}  // namespace
}  // namespace korvaset::base
