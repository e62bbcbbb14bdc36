/*
 * Walks UTF-8 with ICU in two ways: scalar by scalar with the U8 macros, and by user-perceived
 * character with a break iterator. The macros report a malformed sequence as a negative value, and
 * each scalar test decides what that means: invalid for isValidUtf8, not white space for trimmed,
 * no category match for containsControlOrFormat. Offsets count bytes, so results are cut straight
 * from the input view.
 */
#include "base/Text.h"

#include <memory>

#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

namespace base::text {

namespace {

// ICU indexes UTF-8 with int32_t, so bytes past 2 GiB are not looked at (isValidUtf8 refuses them).
int32_t icuLength(std::string_view text) {
    constexpr std::size_t limit = 0x7fffffff;
    return static_cast<int32_t>(text.size() < limit ? text.size() : limit);
}

bool isWhiteSpace(UChar32 c) { return c >= 0 && u_isUWhiteSpace(c); }

// Whether `test` holds for some scalar of the text; a malformed sequence is passed as a negative value.
template <class Test>
bool anyScalar(std::string_view text, Test test) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const int32_t length = icuLength(text);
    int32_t i = 0;
    while (i < length) {
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        if (test(c)) return true;
    }
    return false;
}

}  // namespace

bool isValidUtf8(std::string_view text) {
    // icuLength caps at 2147483647, so a longer text exceeds its cap here and is refused before
    // any scan.
    if (text.size() > static_cast<std::size_t>(icuLength(text))) return false;
    return !anyScalar(text, [](UChar32 c) { return c < 0; });
}

std::string trimmed(std::string_view text) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const int32_t length = icuLength(text);
    int32_t start = 0;
    while (start < length) {
        int32_t next = start;
        UChar32 c;
        U8_NEXT(bytes, next, length, c);
        if (!isWhiteSpace(c)) break;
        start = next;
    }
    int32_t end = length;
    // Stepping back is bounded by start, so text the first loop consumed entirely skips this loop
    // and gives an empty string.
    while (end > start) {
        int32_t previous = end;
        UChar32 c;
        U8_PREV(bytes, start, previous, c);
        if (!isWhiteSpace(c)) break;
        end = previous;
    }
    return std::string(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
}

std::vector<std::string_view> graphemes(std::string_view text) {
    std::vector<std::string_view> characters;
    if (text.empty()) return characters;
    // Fallback when ICU cannot set up the iterator: a two-byte "é" then gives two one-byte views.
    auto bytesEach = [&] {
        characters.clear();
        for (std::size_t i = 0; i < text.size(); ++i) characters.push_back(text.substr(i, 1));
        return characters;
    };
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UText, decltype(&utext_close)> utext(
        utext_openUTF8(nullptr, text.data(), icuLength(text), &status), &utext_close);
    if (U_FAILURE(status)) return bytesEach();
    std::unique_ptr<UBreakIterator, decltype(&ubrk_close)> breaks(
        ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status), &ubrk_close);
    if (U_FAILURE(status)) return bytesEach();
    ubrk_setUText(breaks.get(), utext.get(), &status);
    if (U_FAILURE(status)) return bytesEach();
    int32_t start = ubrk_first(breaks.get());
    // For "e", a two-byte combining accent and "x", the boundaries are 0, 3 and 4, giving views of
    // 3 bytes and 1 byte.
    for (int32_t end = ubrk_next(breaks.get()); end != UBRK_DONE; start = end, end = ubrk_next(breaks.get())) {
        characters.push_back(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
    }
    return characters;
}

std::size_t graphemeCount(std::string_view text) { return graphemes(text).size(); }

bool containsControlOrFormat(std::string_view text) {
    return anyScalar(text, [](UChar32 c) {
        // 0 is U_UNASSIGNED, so a malformed sequence matches neither category.
        const int8_t category = c < 0 ? 0 : u_charType(c);
        return category == U_CONTROL_CHAR || category == U_FORMAT_CHAR;
    });
}

}  // namespace base::text
