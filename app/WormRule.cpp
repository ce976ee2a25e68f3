/*
 * Judges a message by its size and subject: a size in the band together with a worm marker, or the
 * user's keyword anywhere in the subject at any size.
 */
#include "app/WormRule.h"

#include <algorithm>
#include <iterator>

namespace {

// The worm's subject markers, in the order they are tested.
const char* const Markers[] = {
    "Re: That movie",        "Re: Wicked screensaver",
    "Re: Your application",  "Re: Approved",
    "Re: My details",        "Re: Details",
    "Your details",          "Thank you!",
    "Mail delivery failed:",
};

} // namespace

bool TWormRule::HasMarker(const std::string& Subject) {
  return std::any_of(std::begin(Markers), std::end(Markers),
                     [&](const char* M) { return Subject.find(M) != std::string::npos; });
}

bool TWormRule::Matches(std::int64_t Size, const std::string& Subject) const {
  if (InBand(Size) && HasMarker(Subject))
    return true;
  // An empty keyword matches nothing, because finding an empty string would succeed on every
  // subject.
  return !FKeyword.empty() && Subject.find(FKeyword) != std::string::npos;
}
