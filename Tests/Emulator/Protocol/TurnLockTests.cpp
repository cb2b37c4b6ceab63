#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "SocketTransport.h"

using namespace CantorEmulator;

namespace {

// Waits (bounded) until `count` threads wait for the lock.
bool WaitForWaiters(TurnLock &lock, std::uint64_t count) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (lock.Waiting() != count) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::yield();
    }
    return true;
}

}  // namespace

// A thread that releases the lock and asks for it again at once (one call
// after another on a connection) comes after those already waiting, in the
// order they asked: a mutex would let it go first again and again.
TEST(TurnLockTest, TurnsComeInTheOrderTheyAreAskedFor) {
    TurnLock lock;
    std::vector<std::string> order;
    std::mutex orderMutex;
    auto note = [&](const char *who) {
        std::lock_guard<std::mutex> guard(orderMutex);
        order.emplace_back(who);
    };
    lock.lock();
    std::thread first([&] {
        std::lock_guard<TurnLock> turn(lock);
        note("first");
    });
    ASSERT_TRUE(WaitForWaiters(lock, 1));
    std::thread second([&] {
        std::lock_guard<TurnLock> turn(lock);
        note("second");
    });
    ASSERT_TRUE(WaitForWaiters(lock, 2));
    lock.unlock();
    lock.lock();  // the busy thread's next turn
    note("busy again");
    EXPECT_EQ(lock.Waiting(), 0u);
    lock.unlock();
    first.join();
    second.join();
    EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "busy again"}));
}

TEST(TurnLockTest, OneHolderAtATimeAmongManyThreads) {
    TurnLock lock;
    long counter = 0;  // plain: only the lock keeps the increments whole
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                std::lock_guard<TurnLock> turn(lock);
                ++counter;
            }
        });
    for (auto &thread : threads) thread.join();
    EXPECT_EQ(counter, 80000);
    EXPECT_EQ(lock.Waiting(), 0u);
}
