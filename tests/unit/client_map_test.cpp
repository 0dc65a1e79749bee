// The client registry: an intrusive, sharded map that holds no reference to
// its values.
#include "broker/client_map.hpp"

#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quro::broker {
namespace {

struct Item;
struct ItemTraits;
using ItemMap = ConcurrentMap<Item, ItemTraits>;

// Leaves the map when destroyed, as a client record does.
struct Item {
    Item(ItemMap& m, std::string k) : map(m), key(std::move(k)) {}
    ~Item() { map.CompareAndDelete(key, this); }
    ItemMap& map;
    std::string key;
    Item* next = nullptr;
    std::weak_ptr<Item> self;
};

struct ItemTraits {
    static const std::string& Key(const Item& i) { return i.key; }
    static Item*& Next(Item& i) { return i.next; }
    static std::shared_ptr<Item> Share(Item& i) { return i.self.lock(); }
};

std::shared_ptr<Item> make(ItemMap& m, std::string key) {
    auto p = std::make_shared<Item>(m, std::move(key));
    p->self = p;
    return p;
}

TEST(ClientMap, StoresReplacesAndDeletesThroughChainsThatGrow) {
    ItemMap m;
    // Enough for every shard's buckets to grow a few times, so that entries
    // share chains and are moved by growing.
    std::vector<std::shared_ptr<Item>> items;
    for (int i = 0; i < 3000; ++i) {
        items.push_back(make(m, "c" + std::to_string(i)));
        m.Store(items.back());
    }
    EXPECT_EQ(m.Size(), 3000u);
    for (int i = 0; i < 3000; i += 7) EXPECT_EQ(m.Load("c" + std::to_string(i)), items[i]);
    EXPECT_EQ(m.Load("absent"), nullptr);

    // A newer value with the same key takes the old one's place.
    auto newer = make(m, "c5");
    m.Store(newer);
    EXPECT_EQ(m.Size(), 3000u);
    EXPECT_EQ(m.Load("c5"), newer);
    EXPECT_FALSE(m.CompareAndDelete("c5", items[5].get()));  // no longer the one held
    EXPECT_TRUE(m.CompareAndDelete("c5", newer.get()));
    EXPECT_EQ(m.Load("c5"), nullptr);

    // Entries taken out of the middle of chains leave the rest reachable.
    for (int i = 0; i < 3000; i += 3) EXPECT_EQ(m.LoadAndDelete("c" + std::to_string(i)), items[i]);
    std::set<std::string> seen;
    m.ForEach([&](const std::string& k, const std::shared_ptr<Item>& v) {
        EXPECT_EQ(k, v->key);
        seen.insert(k);
    });
    size_t want = 0;
    for (int i = 0; i < 3000; ++i) {
        if (i % 3 != 0 && i != 5) {
            ++want;
            EXPECT_TRUE(seen.count("c" + std::to_string(i))) << i;
        }
    }
    EXPECT_EQ(seen.size(), want);
    EXPECT_EQ(m.Size(), want);
}

TEST(ClientMap, HoldsNoReferenceAndForgetsValuesThatGo) {
    ItemMap m;
    auto a = make(m, "a");
    auto b = make(m, "b");
    m.Store(a);
    m.Store(b);
    std::weak_ptr<Item> wa = a;
    a.reset();  // the map kept nothing alive: the value left it as it went
    EXPECT_TRUE(wa.expired());
    EXPECT_EQ(m.Load("a"), nullptr);
    EXPECT_EQ(m.Size(), 1u);

    // A value still listed whose last reference is going is not handed out.
    auto c = make(m, "c");
    m.Store(c);
    c->self.reset();  // as a record under destruction: no reference can be made
    EXPECT_EQ(m.Load("c"), nullptr);
    int visited = 0;
    m.ForEach([&](const std::string&, const std::shared_ptr<Item>&) { ++visited; });
    EXPECT_EQ(visited, 1);  // b only
}

}  // namespace
}  // namespace quro::broker
