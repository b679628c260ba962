// Setting a context value for a while.
#pragma once

#include "platform/com/AutoObject.h"
#include "platform/com/StdXML.h"
#include "platform/win/Text.h"

// A value of a context for as long as the scope lasts: the constructor
// writes Value (SetValue) and the destructor writes back what GetValue gave
// before, also when the scope ends with a failure, so no path out of it
// leaves the scope's value behind. Set writes another value within the
// scope. A null context is left alone.
class TContextValueScope {
 public:
  TContextValueScope(IXMLContext* context, WideString name, const WideString& value);
  // A failure writing the value back is traced (TraceSwallowed).
  ~TContextValueScope();
  TContextValueScope(const TContextValueScope&) = delete;
  TContextValueScope& operator=(const TContextValueScope&) = delete;

  void Set(const WideString& value);

 private:
  TComPtr<IXMLContext> FContext;
  WideString FName;
  WideString FOld;
};
