/*
 * Exercises a registry that holds one shared pointer per C++ type: manage() offers a value and
 * tells whether it was taken, while get() and has() look it up by type alone. Every test builds
 * its own registry, so no registration carries over. The cases cover repeated, null and
 * incomplete-type registrations and end with eight threads racing for one type.
 */
#include "shell/state_registry.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace nt::shell {
namespace {

struct First {
    int value = 0;
};
struct Second {
    int value = 0;
};
// Registered by handle only; the registry never needs its definition.
struct Opaque;

TEST(StateRegistryTest, KeepsTheFirstValueOfEachType) {
    StateRegistry registry;
    EXPECT_EQ(registry.get<First>(), nullptr);
    EXPECT_FALSE(registry.has<First>());

    auto first = std::make_shared<First>(First{1});
    EXPECT_TRUE(registry.manage(first));
    // The refused object is dropped here; get() must still return the very pointer stored first,
    // with value 1 and not 2.
    EXPECT_FALSE(registry.manage(std::make_shared<First>(First{2})));
    EXPECT_EQ(registry.get<First>(), first);
    EXPECT_EQ(registry.get<First>()->value, 1);

    // Types are independent of each other.
    EXPECT_EQ(registry.get<Second>(), nullptr);
    EXPECT_TRUE(registry.manage(std::make_shared<Second>(Second{3})));
    EXPECT_EQ(registry.get<Second>()->value, 3);
    EXPECT_EQ(registry.get<First>(), first);
}

TEST(StateRegistryTest, RefusesNullAndKeepsTheTypeFree) {
    StateRegistry registry;
    // A null pointer must not take the slot, or the real registration below would be refused.
    EXPECT_FALSE(registry.manage(std::shared_ptr<First>()));
    EXPECT_FALSE(registry.has<First>());
    EXPECT_TRUE(registry.manage(std::make_shared<First>()));
}

TEST(StateRegistryTest, HandlesOutliveLookupsAndWorkForIncompleteTypes) {
    StateRegistry registry;
    auto holder = std::make_shared<int>(5);
    // The aliasing constructor shares holder's ownership, so deleting needs no definition of
    // Opaque; the pointer is compared but not dereferenced.
    std::shared_ptr<Opaque> opaque(holder, reinterpret_cast<Opaque*>(holder.get()));
    EXPECT_TRUE(registry.manage(opaque));
    EXPECT_EQ(registry.get<Opaque>(), opaque);
    EXPECT_NE(state_type_key<Opaque>(), state_type_key<First>());
}

TEST(StateRegistryTest, ConcurrentRegistrationsLetExactlyOneWin) {
    StateRegistry registry;
    std::atomic<int> wins{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&registry, &wins, i] {
            if (registry.manage(std::make_shared<First>(First{i})))
                ++wins;
            // This holds for the losers too: a refused manage() means that another thread's value
            // is already stored.
            EXPECT_TRUE(registry.has<First>());
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(wins, 1);
}

}  // namespace
}  // namespace nt::shell
