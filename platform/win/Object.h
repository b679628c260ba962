// The root of the objects that lists and registries hold by plain reference.
// A holder never frees such an object unless it is asked to (a list's
// objects belong to whoever put them there).
#pragma once

class TObject {
 public:
  virtual ~TObject() = default;
};
