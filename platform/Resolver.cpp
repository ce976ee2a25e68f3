/*
 * Keeps one process-wide resolve function and lets callers swap it, getting the previous one back.
 */
#include "platform/Resolver.h"

#include <utility>

namespace {

TResolveFunction& Current() {
  // Built on first use and empty until a resolver is set.
  static TResolveFunction Substitute;
  return Substitute;
}

} // namespace

TResolveFunction SetResolver(TResolveFunction Resolver) {
  TResolveFunction Previous = std::move(Current());
  Current() = std::move(Resolver);
  return Previous;
}

TResolveFunction SubstitutedResolver() {
  return Current();
}
