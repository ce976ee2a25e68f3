#pragma once

#include <cstddef>
#include <vector>

class TMailPart;

// A list of sub-parts with typed access. It does not own its items: the part holding the list
// frees them.
class TMailPartList {
public:
  int Count() const { return static_cast<int>(FItems.size()); }
  TMailPart* Items(int Index) const { return FItems.at(static_cast<std::size_t>(Index)); }
  int Add(TMailPart* Part);
  void Clear() { FItems.clear(); }

private:
  std::vector<TMailPart*> FItems;
};
