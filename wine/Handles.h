#pragma once

#include "wine/WinTypes.h"

#include <memory>

// What a handle of the stand-ins refers to: a process snapshot, an opened process. Closing the
// handle destroys it.
class THandleObject {
public:
  virtual ~THandleObject() = default;
};

// Registers Object under a new handle value (never 0 or INVALID_HANDLE_VALUE).
HANDLE NewHandle(std::unique_ptr<THandleObject> Object);
// The object behind Handle when it is open and of type T, else nullptr.
THandleObject* HandleObject(HANDLE Handle);
template <class T> T* HandleObjectAs(HANDLE Handle) {
  return dynamic_cast<T*>(HandleObject(Handle));
}
BOOL CloseHandle(HANDLE Handle);
