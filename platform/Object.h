#pragma once

// Common base of every component that raises events: events pass the raising object as their
// first parameter, `Sender`.
class TObject {
public:
  virtual ~TObject() = default;
};
