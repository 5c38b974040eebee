/*
 * Tests inCgroup and Gate::allows. inCgroup decides, from the text of a process's cgroup file,
 * whether its hierarchy-0 line (written as "0::" followed by a path) names exactly the given path.
 * Gate::allows needs both the executable and the cgroup text to match one and the same identity.
 * NoPeers fails the test if the gate asks the bus anything, so allows is checked on its arguments
 * alone.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gate/gate.h"

namespace tarvine {
namespace {

// Equals the cgroup of the built-in identity, as checked at the end of the file, so the "builtIn"
// cases can reuse unified.
const std::string allowedPath = "/system.slice/tarvine-kelvaron.service";
const std::string unified = "0::" + allowedPath;
// What version-1 hierarchies put before the unified line on a hybrid system.
const std::string v1Lines =
    "12:pids:/system.slice/tarvine-kelvaron.service\n"
    "11:cpu,cpuacct:/\n"
    "1:name=systemd:/system.slice/tarvine-kelvaron.service\n";

// path defaults to allowedPath. Only the empty-path cases set it.
struct CgroupCase {
  std::string name;
  std::string text;
  bool in;
  std::string path = allowedPath;
};

class InCgroup : public testing::TestWithParam<CgroupCase> {};

TEST_P(InCgroup, MatchesOnlyTheUnifiedLine) {
  const CgroupCase& c = GetParam();
  EXPECT_EQ(inCgroup(c.text, c.path), c.in);
}

// The unified line may stand anywhere among other lines. White space is trimmed only at the very
// start and end of the whole text, and these cases include multi-byte sequences there. A bare
// "0::" line matches an empty path.
INSTANTIATE_TEST_SUITE_P(
    Matching, InCgroup,
    testing::Values(
        CgroupCase{"onlyLine", unified, true}, CgroupCase{"finalLineFeed", unified + "\n", true},
        CgroupCase{"carriageReturnOnLastLine", unified + "\r\n", true},
        CgroupCase{"v1LinesBefore", v1Lines + unified + "\n", true},
        CgroupCase{"linesAfter", unified + "\n1:name=systemd:/user.slice\n", true},
        CgroupCase{"asciiSpaceAtEnds", " \t\n" + unified + " \v\f\r\n\t", true},
        CgroupCase{"blankOnFirstLineIsTrimmed", "  " + unified + "\n1:name=systemd:/", true},
        CgroupCase{"emptyLinesAround", "1:cpu:/\n\n" + unified + "\n\n", true},
        CgroupCase{"noBreakSpaceAtEnd", unified + "\xC2\xA0", true},
        CgroupCase{"nextLineAtEnd", unified + "\xC2\x85", true},
        CgroupCase{"ideographicSpaceAtStart", "\xE3\x80\x80" + unified, true},
        CgroupCase{"lineSeparatorAtEnd", unified + "\n\xE2\x80\xA8", true},
        CgroupCase{"enQuadAndHairSpace", "\xE2\x80\x80" + unified + "\xE2\x80\x8A", true},
        CgroupCase{"ogham", "\xE1\x9A\x80" + unified + "\xE2\x81\x9F\xE2\x80\xAF", true},
        CgroupCase{"emptyPathEmptyLine", "0::", true, ""},
        CgroupCase{"emptyPathAfterV1", v1Lines + "0::\n", true, ""}),
    [](const auto& info) { return info.param.name; });

// Trimming is not done per line. A blank or carriage return before a later line, or a blank before
// the unified line when it is not first, makes the match fail. Compare "blankOnFirstLineIsTrimmed"
// with "blankOnLaterLine". The path must match exactly: no prefix, suffix, trailing slash or
// change of case. An empty file never matches, not even an empty path.
INSTANTIATE_TEST_SUITE_P(
    NotMatching, InCgroup,
    testing::Values(
        CgroupCase{"emptyFile", "", false}, CgroupCase{"onlyWhiteSpace", " \n\t\r\n", false},
        CgroupCase{"unifiedWithNothing", "0::", false},
        CgroupCase{"unifiedWithNothingAndLineFeed", "0::\n", false},
        CgroupCase{"emptyFileEmptyPath", "", false, ""},
        CgroupCase{"carriageReturnBeforeLaterLine", unified + "\r\n1:name=systemd:/\n", false},
        CgroupCase{"blankBeforeLaterLine", unified + " \n1:name=systemd:/\n", false},
        CgroupCase{"blankOnLaterLine", "1:cpu:/\n " + unified, false},
        CgroupCase{"v1OnlyNamingThePath", v1Lines, false},
        CgroupCase{"v1LineNamingThePath", "1:name=systemd:" + allowedPath, false},
        CgroupCase{"nested", unified + "/app.scope\n", false},
        CgroupCase{"parent", "0::/system.slice\n", false},
        CgroupCase{"pathWithSuffix", unified + "x", false},
        CgroupCase{"blankAfterColons", "0:: " + allowedPath, false},
        CgroupCase{"controllerOnHierarchy0", "0:cpu:" + allowedPath, false},
        CgroupCase{"hierarchy10", "10::" + allowedPath, false},
        CgroupCase{"trailingSlash", unified + "/", false},
        CgroupCase{"otherCase", "0::/System.slice/tarvine-kelvaron.service", false},
        CgroupCase{"otherService", "0::/system.slice/other.service\n", false},
        CgroupCase{"userSession", "0::/user.slice/user-1000.slice/session-2.scope\n", false},
        CgroupCase{"loneLeadByteAtEnd", unified + "\xC2", false},
        CgroupCase{"latin1NoBreakSpace", unified + "\xA0", false},
        CgroupCase{"truncatedLineSeparator", unified + "\x80\xA8", false},
        CgroupCase{"zeroWidthSpace", unified + "\xE2\x80\x8B", false},
        CgroupCase{"byteOrderMark", "\xEF\xBB\xBF" + unified, false},
        CgroupCase{"fileSeparator", unified + "\x1C", false},
        CgroupCase{"nul", unified + std::string(1, '\0'), false},
        CgroupCase{"pathOnlyWithoutPrefix", allowedPath, false}),
    [](const auto& info) { return info.param.name; });

// A peer that must never be asked: allows only looks at its arguments.
class NoPeers final : public busPeers {
 public:
  // Reports a test failure if ever called, then returns an error so the coroutine still completes.
  Task<Result<std::string>> NameOwner(std::string name) override {
    ADD_FAILURE() << "NameOwner " << name;
    co_return fail(Error("unexpected query"));
  }
  Task<Result<uint32_t>> ProcessID(std::string name) override {
    ADD_FAILURE() << "ProcessID " << name;
    co_return fail(Error("unexpected query"));
  }
};

struct AllowsCase {
  std::string name;
  std::vector<identity> allowed;
  std::string executable;
  std::string cgroupText;
  bool allows;
};

class Allows : public testing::TestWithParam<AllowsCase> {};

TEST_P(Allows, NeedsExecutableAndCgroupOfOneIdentity) {
  const AllowsCase& c = GetParam();
  NoPeers peers;
  // The gate receives the peers, "/proc" and the identity list. allows() is then given the
  // executable path and the cgroup text directly.
  Gate gate{peers, "/proc", c.allowed};
  EXPECT_EQ(gate.allows(c.executable, c.cgroupText), c.allows);
}

// "/usr/bin/a" appears twice with different cgroups. allows must keep looking past the first entry
// with a matching executable, and "laterEntryOfSameExecutable" relies on that.
const std::vector<identity> several = {
    {"/usr/bin/a", "/a.service"},
    {"/usr/bin/b", "/b.service"},
    {"/usr/bin/a", "/a2.service"},
};

// Executables are compared exactly, so the suffix " (deleted)", a doubled slash, a relative name
// or an empty string all fail. The cgroup text is matched as inCgroup matches it, so a nested
// scope is refused even for the built-in identity.
INSTANTIATE_TEST_SUITE_P(
    Identities, Allows,
    testing::Values(
        AllowsCase{"first", several, "/usr/bin/a", "0::/a.service\n", true},
        AllowsCase{"second", several, "/usr/bin/b", v1Lines + "0::/b.service\n", true},
        AllowsCase{"laterEntryOfSameExecutable", several, "/usr/bin/a", "0::/a2.service", true},
        AllowsCase{"cgroupOfAnotherIdentity", several, "/usr/bin/a", "0::/b.service", false},
        AllowsCase{"executableOfAnotherIdentity", several, "/usr/bin/b", "0::/a.service", false},
        AllowsCase{"unknownExecutable", several, "/usr/bin/c", "0::/a.service", false},
        AllowsCase{"deletedExecutable", several, "/usr/bin/a (deleted)", "0::/a.service", false},
        AllowsCase{"unnormalisedExecutable", several, "/usr/bin//a", "0::/a.service", false},
        AllowsCase{"relativeExecutable", several, "a", "0::/a.service", false},
        AllowsCase{"emptyExecutable", several, "", "0::/a.service", false},
        AllowsCase{"emptyList", {}, "/usr/bin/a", "0::/a.service", false},
        AllowsCase{"emptyListEmptyEverything", {}, "", "", false},
        AllowsCase{"builtIn", allowedIdentities, "/usr/share/tarvine-kelvaron/tarvine-kelvaron",
                   v1Lines + unified + "\n", true},
        AllowsCase{"builtInNested", allowedIdentities,
                   "/usr/share/tarvine-kelvaron/tarvine-kelvaron", unified + "/x.scope", false}),
    [](const auto& info) { return info.param.name; });

TEST(AllowedIdentities, AreTheOneBuiltInApplication) {
  // The built-in list holds exactly one identity.
  ASSERT_EQ(allowedIdentities.size(), 1u);
  EXPECT_EQ(allowedIdentities[0].executable, "/usr/share/tarvine-kelvaron/tarvine-kelvaron");
  EXPECT_EQ(allowedIdentities[0].cgroup, "/system.slice/tarvine-kelvaron.service");
}

}  // namespace
}  // namespace tarvine
