#include "app/title_rule.h"

#include <gtest/gtest.h>

#include <ostream>

namespace valkyn {
namespace {

TEST(LongestCommonSubstring, SearchesTheShorterTitleLongestRunsFirst)
{
    EXPECT_EQ(LongestCommonSubstring(u"EP: 2 Bulk OUT", u"EP: 2 Bulk OUT"), u"EP: 2 Bulk OUT");
    EXPECT_EQ(LongestCommonSubstring(u"EP: 2 Bulk OUT - EP: 1 Bulk IN", u"EP: 2 Bulk OUT"), u"EP: 2 Bulk OUT");
    EXPECT_EQ(LongestCommonSubstring(u"EP: 1 Bulk OUT", u"EP: 2 Bulk OUT"), u" Bulk OUT");
    EXPECT_EQ(LongestCommonSubstring(u"abc", u"xyz"), u"");
    EXPECT_EQ(LongestCommonSubstring(u"", u"EP: 1"), u"");
    // Equal lengths: the document's title is searched, leftmost run first.
    EXPECT_EQ(LongestCommonSubstring(u"abXcd", u"cdYab"), u"cd");
}

TEST(IsTitleMatch, TenCharactersAndThreeInnerBlanks)
{
    EXPECT_TRUE(IsTitleMatch(u"EP: 2 Bulk OUT"));
    EXPECT_FALSE(IsTitleMatch(u" Bulk OUT"));     // 9 characters
    EXPECT_FALSE(IsTitleMatch(u" Interrupt IN")); // one inner blank
    EXPECT_FALSE(IsTitleMatch(u" a b  "));        // short
    EXPECT_FALSE(IsTitleMatch(u" abcdefgh b "));  // the outer blanks do not count
    EXPECT_TRUE(IsTitleMatch(u"a b c d efg"));
}

struct DuplicateCase {
    const char* name;
    std::u16string newTitle;
    std::set<int> newEndpoints;
    std::u16string docTitle;
    std::set<int> docEndpoints;
    bool refuse;
    bool message;
    std::u16string common;
};

void PrintTo(const DuplicateCase& c, std::ostream* os)
{
    *os << c.name;
}

class DuplicateWindowRule : public ::testing::TestWithParam<DuplicateCase> {};

TEST_P(DuplicateWindowRule, RefusesOnlyALongCommonRunOnASharedEndpoint)
{
    const DuplicateCase& c = GetParam();
    const DuplicateWindowCheck check = checkDuplicateWindow(c.newTitle, c.newEndpoints, c.docTitle, c.docEndpoints);
    EXPECT_EQ(check.refuse, c.refuse);
    EXPECT_EQ(check.showMessage, c.message);
    if (c.refuse) {
        EXPECT_EQ(check.common, c.common);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, DuplicateWindowRule,
    ::testing::Values(
        // The same window twice: activated, no message.
        DuplicateCase{"SameWindow", u"EP: 2 Bulk OUT", {1}, u"EP: 2 Bulk OUT", {1}, true, false, u"EP: 2 Bulk OUT"},
        // A two-endpoint window on an open OUT endpoint: refused with the message.
        DuplicateCase{"MultiOnOpenOut",
                      u"EP: 2 Bulk OUT - EP: 1 Bulk IN",
                      {1, 0},
                      u"EP: 2 Bulk OUT",
                      {1},
                      true,
                      true,
                      u"EP: 2 Bulk OUT"},
        // An open two-endpoint window and a single window on one of its endpoints.
        DuplicateCase{"SingleOnOpenMulti",
                      u"EP: 1 Bulk IN",
                      {0},
                      u"EP: 2 Bulk OUT - EP: 1 Bulk IN",
                      {0, 1},
                      true,
                      false,
                      u"EP: 1 Bulk IN"},
        // Different endpoints of the same type share " Bulk OUT" only.
        DuplicateCase{"OtherBulkOut", u"EP: 1 Bulk OUT", {0}, u"EP: 2 Bulk OUT", {1}, false, false, u""},
        DuplicateCase{"OtherInterruptIn", u"EP: 1 Interrupt IN", {0}, u"EP: 2 Interrupt IN", {1}, false, false, u""},
        // Two multi-endpoint windows on four different endpoints share " Bulk OUT - EP: ": allowed.
        DuplicateCase{"MultiOnOtherEndpoints",
                      u"EP: 1 Bulk OUT - EP: 2 Bulk IN",
                      {0, 1},
                      u"EP: 3 Bulk OUT - EP: 4 Bulk IN",
                      {2, 3},
                      false,
                      false,
                      u""},
        // ... but sharing one index refuses.
        DuplicateCase{"MultiSharingOne",
                      u"EP: 1 Bulk OUT - EP: 2 Bulk IN",
                      {0, 1},
                      u"EP: 1 Bulk OUT - EP: 4 Bulk IN",
                      {0, 3},
                      true,
                      true,
                      u"EP: 1 Bulk OUT - EP: "},
        // A flow window's document has no endpoints.
        DuplicateCase{"FlowDocument", u"EP: 1 Bulk IN", {0}, u"批量收发", {}, false, false, u""}),
    [](const ::testing::TestParamInfo<DuplicateCase>& info) { return std::string(info.param.name); });

} // namespace
} // namespace valkyn
