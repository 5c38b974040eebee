/*
 * Checks that streamResults turns Mutter streams into one result per stream, in order, each
 * holding the stream's node id and a property dictionary. It also checks that streamsValue packs
 * those results into an array whose signature equals kStreamsSignature. Each property dictionary
 * holds source_type 1 and the size. The position is added only when the stream's flag is set,
 * whatever its coordinates.
 */
#include "portal/stream_results.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvine {
namespace {

using bus::Value;

Value pair(int32_t x, int32_t y) {
  return Value::structure({Value::int32(x), Value::int32(y)});
}

// Builds one expected (ua{sv}) element: the node id, then a dictionary of the given properties.
Value entry(uint32_t node, std::vector<std::pair<std::string, Value>> properties) {
  return Value::structure({Value::uint32(node), Value::vardict(std::move(properties))});
}

struct StreamsCase {
  const char* name;
  std::vector<Mutter::Stream> streams;
  std::vector<Value> expected;  // the entries of a(ua{sv})
};

// Lets gtest show a failing parameter by its case name.
void PrintTo(const StreamsCase& c, std::ostream* os) {
  *os << c.name;
}

class StreamResults : public testing::TestWithParam<StreamsCase> {};

TEST_P(StreamResults, OneEntryPerStreamInOrder) {
  const StreamsCase& c = GetParam();
  Value value = streamsValue(streamResults(c.streams));
  EXPECT_EQ(value.signature(), kStreamsSignature);
  // print() is streamed only on failure, to show the whole array that was built.
  EXPECT_EQ(value, Value::array("(ua{sv})", c.expected)) << value.print();
}

// Each stream reads as connector, node id, position, position flag, size; the connector never
// appears in the output.
const std::vector<StreamsCase> streamsCases = {
    {"no streams", {}, {}},
    {"with position",
     {{"DP-1", 42, {0, 0}, true, {1920, 1080}}},
     {entry(42, {{"source_type", Value::uint32(1)},
                 {"size", pair(1920, 1080)},
                 {"position", pair(0, 0)}})}},
    {"without position",
     {{"DP-1", 42, {0, 0}, false, {1920, 1080}}},
     {entry(42, {{"source_type", Value::uint32(1)}, {"size", pair(1920, 1080)}})}},
    // Only the flag decides: a position Mutter did not give is left out even when not zero.
    {"position not flagged",
     {{"DP-1", 7, {100, 200}, false, {0, 0}}},
     {entry(7, {{"source_type", Value::uint32(1)}, {"size", pair(0, 0)}})}},
    {"two monitors, the second left of the first",
     {{"HDMI-1", 60, {0, 0}, true, {2560, 1440}}, {"DP-2", 61, {-1280, 160}, true, {1280, 1024}}},
     {entry(60, {{"source_type", Value::uint32(1)},
                 {"size", pair(2560, 1440)},
                 {"position", pair(0, 0)}}),
      entry(61, {{"source_type", Value::uint32(1)},
                 {"size", pair(1280, 1024)},
                 {"position", pair(-1280, 160)}})}},
    {"largest node id",
     {{"Meta-0", 4294967295u, {0, 0}, false, {1280, 720}}},
     {entry(4294967295u, {{"source_type", Value::uint32(1)}, {"size", pair(1280, 720)}})}},
};

// gtest test names accept only letters, digits and underscores, so every other character becomes
// '_': "no streams" gives "no_streams".
INSTANTIATE_TEST_SUITE_P(Portal, StreamResults, testing::ValuesIn(streamsCases),
                         [](const auto& info) {
                           std::string name;
                           for (char ch : std::string(info.param.name))
                             name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           return name;
                         });

TEST(StreamResults, KeepsTheNodeIdsBesideTheProperties) {
  std::vector<streamResult> results =
      streamResults({{"A", 3, {1, 2}, true, {4, 5}}, {"B", 9, {}, false, {6, 7}}});
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].NodeID, 3u);
  // Three properties when the position is flagged: source_type, size and position.
  EXPECT_EQ(results[0].Properties.size(), 3u);
  EXPECT_EQ(results[1].NodeID, 9u);
  // Two without the flag, as the position is left out.
  EXPECT_EQ(results[1].Properties.size(), 2u);
}

}  // namespace
}  // namespace tarvine
