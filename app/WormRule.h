#pragma once

#include <cstdint>
#include <string>

// Which messages are the Tarvo.F worm's. The worm's mails lie strictly between BandLow and
// BandHigh octets and carry one of its subject markers; a keyword the user set catches a
// message of any size whose subject contains it.
class TWormRule {
public:
  static constexpr std::int64_t BandLow = 90000;
  static constexpr std::int64_t BandHigh = 120000;

  explicit TWormRule(std::string Keyword) : FKeyword(std::move(Keyword)) {}

  static bool InBand(std::int64_t Size) { return Size > BandLow && Size < BandHigh; }
  static bool HasMarker(const std::string& Subject);

  // Whether the header of a message of this size must be read to judge it.
  bool NeedsHeader(std::int64_t Size) const { return InBand(Size) || !FKeyword.empty(); }
  // Whether a message of this size and subject is to be removed. Exact, case-sensitive
  // substring tests.
  bool Matches(std::int64_t Size, const std::string& Subject) const;

private:
  std::string FKeyword;
};
