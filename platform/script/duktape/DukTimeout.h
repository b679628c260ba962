// The time limit of a Duktape heap. Every heap of the program is created
// with a TDukTimeout as its user data; Duktape's execution-time check asks
// it whether the running script has used up its time.
#pragma once

struct TDukTimeout {
  virtual bool TimedOut() = 0;

 protected:
  ~TDukTimeout() = default;
};
