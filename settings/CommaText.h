#pragma once

#include <string>
#include <vector>

// Splits a comma-separated text into items. Blanks and control characters (codes 1 to 32)
// around items are skipped and also end an unquoted item, as a comma does; a zero byte ends the
// text. An item that starts with a double quote runs to the next lone double quote, a doubled
// one inside standing for one; without a closing quote it takes the rest of the text. A final
// comma yields no trailing empty item.
std::vector<std::string> SplitCommaText(const std::string& Text);

// The form in which Value is written as one item so that SplitCommaText reads it back
// unchanged: the value itself when it needs no quoting, otherwise the value in double quotes
// with each double quote inside doubled. A value with a zero byte cannot be represented.
std::string QuoteCommaItem(const std::string& Value);
