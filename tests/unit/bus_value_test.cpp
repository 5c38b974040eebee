/*
 * Tests bus::Value, a typed D-Bus value. Factories build each value, and signature() and type()
 * must name its whole type. Only the accessor of the held type may return non-null. lookup()
 * searches only string-keyed dict arrays. Equality takes both type and bits into account, copies
 * share their children, and print() writes GVariant text. Factories that are given a type D-Bus
 * cannot carry stop the process. PrintTo plugs into gtest, so failing comparisons show signatures
 * and GVariant text.
 */
#include "bus/value.h"

#include <cmath>
#include <functional>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarvine::bus {

// gtest prints a failing Value in GVariant's notation instead of its bytes.
void PrintTo(const Value& v, std::ostream* os) {
  *os << v.signature() << " " << v.print();
}

namespace {

using V = Value;

// Builds a struct of two int32 members, signature "(ii)". Many cases below use it as the smallest
// compound value.
V ii(int32_t a, int32_t b) {
  return V::structure({V::int32(a), V::int32(b)});
}

// A value built by a factory, with the full signature expected from it and the single character
// type() must return. For example, "a(ua{sv})" gives 'a' and "{uai}" gives '{', so type() is
// always the first character of the signature.
struct SignatureCase {
  std::string name;
  V value;
  std::string signature;
  char type;
};

class ValueSignature : public testing::TestWithParam<SignatureCase> {};

// Both checks run for every case, so a container must report its full nested signature and its
// kind at once.
TEST_P(ValueSignature, NamesTheWholeType) {
  const auto& c = GetParam();
  EXPECT_EQ(c.value.signature(), c.signature);
  EXPECT_EQ(c.value.type(), c.type);
}

// Several of these containers have a signature that cannot be read off their elements. An empty
// vardict is still "a{sv}". Arrays prefix 'a' to the element signature given to array(), so
// "a(ss)" elements yield "aa(ss)" even when one inner array is empty. vardict wraps each value in
// a variant, so an (ii) value still gives "a{sv}".
INSTANTIATE_TEST_SUITE_P(
    Types, ValueSignature,
    testing::Values(
        SignatureCase{"uint32", V::uint32(7), "u", 'u'},
        SignatureCase{"objectPath", V::objectPath("/a"), "o", 'o'},
        SignatureCase{"typeSignature", V::typeSignature("a{sv}"), "g", 'g'},
        SignatureCase{"unixFd", V::unixFd(0), "h", 'h'},
        SignatureCase{"vardict", V::vardict({{"size", ii(1, 2)}}), "a{sv}", 'a'},
        SignatureCase{"emptyVardict", V::vardict({}), "a{sv}", 'a'},
        SignatureCase{"pair", ii(1, 2), "(ii)", '('},
        SignatureCase{"structOfStruct", V::structure({ii(1, 2), V::structure({V::string("x")})}),
                      "((ii)(s))", '('},
        SignatureCase{"variantOfArray", V::variant(V::array("s", {V::string("a")})), "v", 'v'},
        SignatureCase{
            "arrayOfPairs",
            V::array("a(ss)", {V::array("(ss)", {V::structure({V::string("a"), V::string("b")})}),
                               V::array("(ss)", {})}),
            "aa(ss)", 'a'},
        SignatureCase{"streams",
                      V::array("(ua{sv})", {V::structure({V::uint32(44), V::vardict({})})}),
                      "a(ua{sv})", 'a'},
        SignatureCase{"dictEntry", V::dictEntry(V::uint32(1), V::array("i", {})), "{uai}", '{'},
        SignatureCase{"emptyArrayOfDicts", V::array("a{sv}", {}), "aa{sv}", 'a'}),
    [](const auto& info) { return info.param.name; });

// elements() is non-null even with no elements, and the element signature is kept. Two empty
// arrays that differ only in element type must therefore compare unequal.
TEST(Value, EmptyArrayKeepsItsElementSignature) {
  const V empty = V::array("(ua{sv})", {});
  ASSERT_NE(empty.elements(), nullptr);
  EXPECT_TRUE(empty.elements()->empty());
  EXPECT_EQ(empty.elementSignature(), "(ua{sv})");
  EXPECT_EQ(empty.signature(), "a(ua{sv})");
  EXPECT_NE(empty, V::array("(ua{si})", {})) << "empty arrays of different element types";
}

// Which typed accessors answer for `v`: one letter per basic accessor, E for elements(), V for
// inner().
std::string answering(const V& v) {
  // Letters are appended in the fixed order of the table, so a value answering two accessors would
  // give something like "iu" and fail the exact comparison in the test.
  std::string found;
  const std::vector<std::pair<char, bool>> accessors = {
      {'y', v.byte() != nullptr},       {'b', v.boolean() != nullptr},
      {'n', v.int16() != nullptr},      {'q', v.uint16() != nullptr},
      {'i', v.int32() != nullptr},      {'u', v.uint32() != nullptr},
      {'x', v.int64() != nullptr},      {'t', v.uint64() != nullptr},
      {'d', v.dbl() != nullptr},        {'s', v.string() != nullptr},
      {'o', v.objectPath() != nullptr}, {'g', v.typeSignature() != nullptr},
      {'h', v.unixFd() != nullptr},     {'E', v.elements() != nullptr},
      {'V', v.inner() != nullptr},
  };
  for (const auto& [letter, present] : accessors)
    if (present) found += letter;
  return found;
}

// Arrays, structures and dict entries all answer through elements() and nothing else. A string
// holding "/a" answers only string(), never objectPath().
TEST(Value, OnlyTheAccessorOfItsOwnTypeAnswers) {
  const std::vector<std::pair<V, std::string>> cases = {
      {V::byte(1), "y"},
      {V::boolean(false), "b"},
      {V::int16(1), "n"},
      {V::uint16(1), "q"},
      {V::int32(1), "i"},
      {V::uint32(1), "u"},
      {V::int64(1), "x"},
      {V::uint64(1), "t"},
      {V::dbl(1), "d"},
      {V::string("/a"), "s"},
      {V::objectPath("/a"), "o"},
      {V::typeSignature("s"), "g"},
      {V::unixFd(1), "h"},
      {V::array("s", {}), "E"},
      {ii(1, 2), "E"},
      {V::dictEntry(V::string("k"), V::int32(1)), "E"},
      {V::variant(V::int32(1)), "V"},
  };
  for (const auto& [value, expected] : cases)
    EXPECT_EQ(answering(value), expected) << value.signature();
}

// Each integer type is checked at an extreme of its range, so narrowing or a sign change in
// storage would show. For example, 4000000000 does not fit an int32.
TEST(Value, AccessorsReturnTheHeldValue) {
  EXPECT_EQ(*V::byte(255).byte(), 255);
  EXPECT_EQ(*V::boolean(true).boolean(), true);
  EXPECT_EQ(*V::int16(-32768).int16(), -32768);
  EXPECT_EQ(*V::uint16(65535).uint16(), 65535);
  EXPECT_EQ(*V::int32(-5).int32(), -5);
  EXPECT_EQ(*V::uint32(4000000000u).uint32(), 4000000000u);
  EXPECT_EQ(*V::int64(std::numeric_limits<int64_t>::min()).int64(),
            std::numeric_limits<int64_t>::min());
  EXPECT_EQ(*V::uint64(std::numeric_limits<uint64_t>::max()).uint64(),
            std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(*V::dbl(-2.5).dbl(), -2.5);
  EXPECT_EQ(*V::string("text").string(), "text");
  EXPECT_EQ(*V::objectPath("/org/x").objectPath(), "/org/x");
  EXPECT_EQ(*V::typeSignature("a(ii)").typeSignature(), "a(ii)");
  EXPECT_EQ(*V::unixFd(9).unixFd(), 9);
  EXPECT_EQ(*V::variant(V::string("in")).inner(), V::string("in"));

  // A dict entry exposes its key at index 0 and its value at index 1 through elements().
  const V entry = V::dictEntry(V::uint32(3), V::string("three"));
  ASSERT_EQ(entry.elements()->size(), 2u);
  EXPECT_EQ((*entry.elements())[0], V::uint32(3));
  EXPECT_EQ((*entry.elements())[1], V::string("three"));
}

// vardict stores each value inside a variant, so the result equals variant(ii(1280, 720)), not the
// bare struct. The later duplicate "size" entry is never reached.
TEST(Value, LookupFindsTheFirstEntryOfAStringKeyedDict) {
  const V dict =
      V::vardict({{"size", ii(1280, 720)}, {"name", V::string("Meta-0")}, {"size", ii(1, 1)}});
  const V* size = dict.lookup("size");
  ASSERT_NE(size, nullptr);
  EXPECT_EQ(*size, V::variant(ii(1280, 720))) << "the variant of the first entry";
  EXPECT_EQ(dict.lookup("missing"), nullptr);
  EXPECT_EQ(V::vardict({}).lookup("size"), nullptr);

  // With "{ss}" entries there is no variant wrapping, so the value comes back as a plain string.
  const V strings = V::array("{ss}", {V::dictEntry(V::string("k"), V::string("v"))});
  ASSERT_NE(strings.lookup("k"), nullptr);
  EXPECT_EQ(*strings.lookup("k"), V::string("v"));

  // Keys of any other type, and values that are no dict at all, have nothing to look up.
  const std::vector<V> notStringKeyed = {
      V::array("{us}", {V::dictEntry(V::uint32(1), V::string("k"))}),
      V::array("{os}", {V::dictEntry(V::objectPath("/k"), V::string("v"))}),
      V::array("s", {V::string("k")}),
      V::string("k"),
      V::variant(dict),
  };
  // Keys of type uint32 or object path are not searched, even when they read like text. A variant
  // holding a dict is not unwrapped either.
  for (const V& v : notStringKeyed) EXPECT_EQ(v.lookup("k"), nullptr) << v.signature();
}

TEST(Value, Equality) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    V a;
    V b;
    bool equal;
  };
  // NaN equals NaN, but 0.0 and -0.0 differ. Equality therefore follows the stored bits rather
  // than floating-point ==.
  const std::vector<Case> cases = {
      {"same number", V::uint32(1), V::uint32(1), true},
      {"other number", V::uint32(1), V::uint32(2), false},
      {"same number, other type", V::uint32(1), V::int32(1), false},
      {"bool and byte", V::boolean(true), V::byte(1), false},
      {"object path is no string", V::string("/a"), V::objectPath("/a"), false},
      {"fd is no int32", V::int32(3), V::unixFd(3), false},
      {"empty arrays of other types", V::array("s", {}), V::array("o", {}), false},
      {"nested dicts built twice", V::vardict({{"a", V::vardict({{"b", ii(1, 2)}})}}),
       V::vardict({{"a", V::vardict({{"b", ii(1, 2)}})}}), true},
      {"nested dicts differing deep down", V::vardict({{"a", V::vardict({{"b", ii(1, 2)}})}}),
       V::vardict({{"a", V::vardict({{"b", ii(1, 3)}})}}), false},
      {"struct member order", ii(1, 2), ii(2, 1), false},
      {"variants of other types", V::variant(V::int32(1)), V::variant(V::int64(1)), false},
      {"array lengths", V::array("i", {V::int32(1)}), V::array("i", {V::int32(1), V::int32(1)}),
       false},
      {"NaN equals itself", V::dbl(nan), V::dbl(nan), true},
      {"signed zeros differ on the wire", V::dbl(0.0), V::dbl(-0.0), false},
  };
  // Each case is compared in both orders, so an operator== that depended on which side held the
  // container would fail.
  for (const auto& c : cases) {
    EXPECT_EQ(c.a == c.b, c.equal) << c.what;
    EXPECT_EQ(c.b == c.a, c.equal) << c.what << " (swapped)";
  }
}

TEST(Value, CopiesShareTheirChildren) {
  const V original = V::array("(ii)", {ii(1, 2), ii(3, 4)});
  // Copying must share the elements, not duplicate them. The test checks that the two elements()
  // pointers are equal.
  const V copy = original;  // NOLINT(performance-unnecessary-copy-initialization)
  EXPECT_EQ(copy, original);
  EXPECT_EQ(copy.elements(), original.elements()) << "a copy must not duplicate the elements";
}

TEST(Value, PrintWritesGVariantNotation) {
  // Empty containers get a type annotation such as "@as", because no element shows their type. A
  // one-member struct takes a trailing comma. Types other than the defaults carry a prefix, such
  // as "uint32 7" or "byte 0x0a". Doubles always print a decimal point.
  const std::vector<std::pair<V, std::string>> cases = {
      {V::vardict({{"size", ii(1280, 720)}, {"id", V::uint32(7)}}),
       "{'size': <(1280, 720)>, 'id': <uint32 7>}"},
      {V::array("s", {}), "@as []"},
      {V::vardict({}), "@a{sv} {}"},
      {V::structure({V::boolean(true)}), "(true,)"},
      {V::array("o", {V::objectPath("/a"), V::objectPath("/b")}),
       "[objectpath '/a', objectpath '/b']"},
      {V::string("it's\n"), "'it\\'s\\n'"},
      {V::dbl(1), "1.0"},
      {V::byte(10), "byte 0x0a"},
      {V::int64(-1), "int64 -1"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(value.print(), text);
}

// A broken type invariant is a bug in the caller, so the factories stop the process.
TEST(ValueDeathTest, FactoriesRefuseValuesDBusCannotCarry) {
  // Each lambda builds one invalid value. EXPECT_DEATH runs it in a child process and requires its
  // stderr to match "tarvine::bus::Value".
  const std::vector<std::pair<const char*, std::function<void()>>> cases = {
      {"element does not match",
       [] {
         // The second element's type does not match the element signature "s".
         V::array("s", {V::string("a"), V::int32(1)});
       }},
      {"element signature of two types", [] { V::array("ss", {}); }},
      {"element signature unbalanced", [] { V::array("(ii", {}); }},
      {"empty element signature", [] { V::array("", {}); }},
      {"dict entry outside an array signature", [] { V::array("({sv})", {}); }},
      {"struct without members", [] { V::structure({}); }},
      {"dict entry key not basic", [] { V::dictEntry(ii(1, 2), V::int32(1)); }},
      {"bare dict entry in a struct",
       [] { V::structure({V::dictEntry(V::string("k"), V::int32(1))}); }},
      {"bare dict entry in a variant",
       [] { V::variant(V::dictEntry(V::string("k"), V::int32(1))); }},
  };
  for (const auto& [what, build] : cases) EXPECT_DEATH(build(), "tarvine::bus::Value") << what;
}

}  // namespace
}  // namespace tarvine::bus
