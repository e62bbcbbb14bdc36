#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// Text measured and cleaned as users see it (Unicode, through ICU). All functions take UTF-8 and
// never fail on invalid UTF-8: a broken byte counts as one character that is neither white space
// nor a control or format character, so callers that accept names check `isValidUtf8` first.
namespace base::text {

bool isValidUtf8(std::string_view text);

// `text` without the Unicode white space (line breaks and line and paragraph separators included)
// at either end.
std::string trimmed(std::string_view text);

// The number of user-perceived characters (extended grapheme clusters).
std::size_t graphemeCount(std::string_view text);

// The user-perceived characters of `text`, in order, as views into it.
std::vector<std::string_view> graphemes(std::string_view text);

// True when any scalar of `text` has the general category Cc (control) or Cf (format).
bool containsControlOrFormat(std::string_view text);

}  // namespace base::text
