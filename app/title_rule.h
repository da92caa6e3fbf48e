#pragma once
// The rule that keeps a second debug window off endpoints that an open window already uses: the
// titles of the two windows are compared, and a long common run of the two (ten characters or
// more, with three inner blanks) that names an endpoint both windows use refuses the new window.
#include <set>
#include <string>

namespace valkyn {

// The longest run of characters that both titles hold; the shorter title is searched (the
// document's title when both are equally long), longer runs first, leftmost first.
std::u16string LongestCommonSubstring(const std::u16string& newTitle, const std::u16string& docTitle);

// At least 10 characters and at least 3 blanks that are neither the first nor the last character.
bool IsTitleMatch(const std::u16string& common);

struct DuplicateWindowCheck {
    bool refuse = false;      // the new window would duplicate the open one
    bool showMessage = false; // refused, and the common run is not the whole new title
    std::u16string common;
};

// Two titles of the same endpoint types share long runs even when their endpoints differ ("EP: 1
// Bulk OUT - EP: 2 Bulk IN" and "EP: 3 Bulk OUT - EP: 4 Bulk IN"), so the rule refuses only when
// the windows also share an endpoint index.
DuplicateWindowCheck checkDuplicateWindow(const std::u16string& newTitle, const std::set<int>& newEndpoints,
                                          const std::u16string& docTitle, const std::set<int>& docEndpoints);

} // namespace valkyn
