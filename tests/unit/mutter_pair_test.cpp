// pairOf: a variant holding exactly two signed 32-bit integers, and everything that is not one.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "bus/value.h"
#include "mutter/record.h"

namespace Mutter {
namespace {

using tarvine::bus::Value;

struct Case {
  const char* name;
  std::optional<Value> variant;  // nullopt: the entry is absent
  bool valid;
  // Value-initialised to zeros in invalid cases, so those cases also check that pairOf then gives
  // 0 and 0.
  Pair pair;
};

// Builds a pair the way it sits as an a{sv} entry: a structure inside a variant.
Value both(Value a, Value b) {
  return Value::variant(Value::structure({std::move(a), std::move(b)}));
}

// Only a variant holding a structure of exactly two int32 values is valid. Other counts, other
// integer widths, doubles, an array, a bare number, a nested variant, a structure of variants and
// an unwrapped structure all fail.
std::vector<Case> cases() {
  constexpr int32_t lowest = std::numeric_limits<int32_t>::min();
  constexpr int32_t highest = std::numeric_limits<int32_t>::max();
  return {
      {"two integers", both(Value::int32(1280), Value::int32(720)), true, {1280, 720}},
      {"negative", both(Value::int32(-1920), Value::int32(-8)), true, {-1920, -8}},
      {"extremes", both(Value::int32(lowest), Value::int32(highest)), true, {lowest, highest}},
      {"absent", std::nullopt, false, {}},
      {"three members",
       Value::variant(Value::structure({Value::int32(1), Value::int32(2), Value::int32(3)})),
       false,
       {}},
      {"one member", Value::variant(Value::structure({Value::int32(1)})), false, {}},
      {"unsigned", both(Value::uint32(1), Value::uint32(2)), false, {}},
      {"second unsigned", both(Value::int32(1), Value::uint32(2)), false, {}},
      {"64-bit", both(Value::int64(1), Value::int64(2)), false, {}},
      {"16-bit", both(Value::int16(1), Value::int16(2)), false, {}},
      {"doubles", both(Value::dbl(1), Value::dbl(2)), false, {}},
      {"array of two",
       Value::variant(Value::array("i", {Value::int32(1), Value::int32(2)})),
       false,
       {}},
      {"a number", Value::variant(Value::int32(1)), false, {}},
      {"a variant in the variant",
       Value::variant(both(Value::int32(1), Value::int32(2))),
       false,
       {}},
      {"a structure of variants",
       Value::variant(
           Value::structure({Value::variant(Value::int32(1)), Value::variant(Value::int32(2))})),
       false,
       {}},
      {"not in a variant", Value::structure({Value::int32(1), Value::int32(2)}), false, {}},
  };
}

TEST(PairOf, ReadsOnlyAStructureOfTwoSigned32BitIntegers) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    // An absent entry is passed as a null pointer, as a failed lookup would give.
    auto [pair, valid] = pairOf(c.variant ? &*c.variant : nullptr);
    EXPECT_EQ(valid, c.valid);
    EXPECT_EQ(pair.X, c.pair.X);
    EXPECT_EQ(pair.Y, c.pair.Y);
  }
}

// How the parameters reach it: the entry of an a{sv} is the variant itself.
TEST(PairOf, ReadsTheEntriesOfStreamParameters) {
  // "size" is given as a bare structure; lookup returns the variant around it, which pairOf
  // accepts.
  const Value parameters =
      Value::vardict({{"size", Value::structure({Value::int32(800), Value::int32(600)})},
                      {"output-name", Value::string("Meta-0")}});
  auto [size, sizeValid] = pairOf(parameters.lookup("size"));
  EXPECT_TRUE(sizeValid);
  EXPECT_EQ(size.X, 800);
  EXPECT_EQ(size.Y, 600);
  // "position" is absent, so lookup gives null and pairOf reports invalid with both coordinates 0.
  auto [position, positionValid] = pairOf(parameters.lookup("position"));
  EXPECT_FALSE(positionValid);
  EXPECT_EQ(position.X, 0);
  EXPECT_EQ(position.Y, 0);
}

}  // namespace
}  // namespace Mutter
