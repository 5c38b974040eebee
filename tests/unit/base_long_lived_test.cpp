// The separate heap for long-lived objects: what goes there, that its blocks are reused, and that
// objects made there during a burst of short-lived memory end up packed together.
#include "base/long_lived.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tarvine {
namespace {

class LongLivedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!LongLived::available())
      GTEST_SKIP() << "sanitized build: every object comes from the sanitizer's allocator";
  }
};

TEST_F(LongLivedTest, OnlySmallObjectsInsideAScopeComeFromIt) {
  struct Case {
    const char* name;
    bool inScope;
    std::size_t bytes;
    bool expected;
  };
  const Case cases[] = {
      {"outside a scope", false, 64, false}, {"inside, empty", true, 0, true},
      {"inside, small", true, 64, true},     {"inside, largest held", true, 512, true},
      {"inside, larger", true, 513, false},  {"inside, large", true, 4096, false},
  };
  for (const Case& c : cases) {
    std::unique_ptr<char[]> p;
    if (c.inScope) {
      LongLived scope;
      p.reset(new char[c.bytes]);
    } else {
      p.reset(new char[c.bytes]);
    }
    EXPECT_EQ(LongLived::holds(p.get()), c.expected) << c.name;
  }
}

TEST_F(LongLivedTest, ScopesNestAndEndWithTheOutermost) {
  std::unique_ptr<int> inner, afterInner, afterOuter;
  {
    LongLived outer;
    {
      LongLived nested;
      inner = std::make_unique<int>(1);
    }
    afterInner = std::make_unique<int>(2);
  }
  afterOuter = std::make_unique<int>(3);
  EXPECT_TRUE(LongLived::holds(inner.get()));
  EXPECT_TRUE(LongLived::holds(afterInner.get()));
  EXPECT_FALSE(LongLived::holds(afterOuter.get()));
}

TEST_F(LongLivedTest, AScopeCoversOnlyItsOwnThread) {
  LongLived scope;
  const void* other = nullptr;
  std::thread([&other] {
    auto p = std::make_unique<std::string>(100, 'x');
    other = p.get();
    EXPECT_FALSE(LongLived::holds(p.get()));
    EXPECT_FALSE(LongLived::holds(p->data()));
  }).join();
  EXPECT_NE(other, nullptr);
}

TEST_F(LongLivedTest, FreedBlocksAreReusedAndHoldTheirContents) {
  std::vector<std::unique_ptr<std::string>> kept;
  {
    LongLived scope;
    for (int i = 0; i < 100; ++i)
      kept.push_back(std::make_unique<std::string>(40, char('a' + i % 26)));
  }
  const std::string* freed = kept[50].get();
  kept[50].reset();
  std::unique_ptr<std::string> again;
  {
    LongLived scope;
    again = std::make_unique<std::string>("same size as before");
  }
  EXPECT_EQ(again.get(), freed);
  for (int i = 0; i < 100; ++i) {
    if (i == 50) continue;
    EXPECT_EQ(*kept[i], std::string(40, char('a' + i % 26))) << i;
  }
}

// The point of it: a thousand survivors made amid a thousand short-lived buffers lie together,
// not one per stretch of the burst, so the burst's pages can be given back.
TEST_F(LongLivedTest, SurvivorsOfABurstArePackedTogether) {
  constexpr int kSurvivors = 1000;
  constexpr std::size_t kSurvivorBytes = 96, kTransientBytes = 6000;
  std::vector<std::unique_ptr<char[]>> transient, survivors;
  for (int i = 0; i < kSurvivors; ++i) {
    transient.emplace_back(new char[kTransientBytes]);
    char* survivor = nullptr;
    {
      LongLived scope;
      survivor = new char[kSurvivorBytes];
    }
    survivors.emplace_back(survivor);
  }
  transient.clear();
  std::vector<std::uintptr_t> at;
  for (const auto& s : survivors) at.push_back(reinterpret_cast<std::uintptr_t>(s.get()));
  const auto [low, high] = std::minmax_element(at.begin(), at.end());
  // Packed: within twice their own size. Amid the burst they would span it, 6 MB.
  EXPECT_LT(*high - *low, 2 * kSurvivors * kSurvivorBytes);
}

}  // namespace
}  // namespace tarvine
