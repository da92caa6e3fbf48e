/*
 * Applies the duplicate-window rule: checkDuplicateWindow takes the longest common run of both
 * titles, tests it with IsTitleMatch, and refuses only when the endpoint sets also share an index.
 */
#include "app/title_rule.h"

#include <algorithm>

namespace valkyn {

std::u16string LongestCommonSubstring(const std::u16string& newTitle, const std::u16string& docTitle)
{
    const bool newIsShorter = newTitle.size() < docTitle.size();
    const std::u16string& shorter = newIsShorter ? newTitle : docTitle;
    const std::u16string& other = newIsShorter ? docTitle : newTitle;
    // Lengths go from longest down and starts from the left, so the first hit is the leftmost
    // longest run; an empty shorter title skips the loop and yields an empty string.
    for (std::size_t length = shorter.size(); length >= 1; --length) {
        for (std::size_t start = 0; start + length <= shorter.size(); ++start) {
            const std::u16string_view piece(shorter.data() + start, length);
            if (std::u16string_view(other).find(piece) != std::u16string_view::npos)
                return std::u16string(piece);
        }
    }
    return {};
}

bool IsTitleMatch(const std::u16string& common)
{
    if (common.size() < 10)
        return false;
    // The size check above keeps begin()+1 and end()-1 in range; blanks at either end do not
    // count.
    const auto blanks = std::count(common.begin() + 1, common.end() - 1, u' ');
    return blanks >= 3;
}

DuplicateWindowCheck checkDuplicateWindow(const std::u16string& newTitle, const std::set<int>& newEndpoints,
                                          const std::u16string& docTitle, const std::set<int>& docEndpoints)
{
    DuplicateWindowCheck check;
    check.common = LongestCommonSubstring(newTitle, docTitle);
    if (!IsTitleMatch(check.common))
        return check;
    const bool shared = std::any_of(newEndpoints.begin(), newEndpoints.end(),
                                    [&](int index) { return docEndpoints.count(index) != 0; });
    if (!shared)
        return check;
    check.refuse = true;
    // A common run equal to the whole new title refuses without a message.
    check.showMessage = check.common != newTitle;
    return check;
}

} // namespace valkyn
