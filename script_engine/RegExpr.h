// TRegExpr: a compiled regular expression (Perl syntax, through PCRE2),
// applied to 8-bit text of the system code page as the pattern checks of
// scripts expect.
#pragma once

#include <memory>

#include "platform/win/Text.h"

class TRegExpr {
 public:
  // Compiles Expression now; a bad pattern fails with
  // "TRegExpr compile: " + the library's message + " at offset " + position.
  explicit TRegExpr(const WideString& Expression);
  ~TRegExpr();
  TRegExpr(const TRegExpr&) = delete;
  TRegExpr& operator=(const TRegExpr&) = delete;

  const WideString& Expression() const { return FExpression; }
  // True when the expression matches anywhere in Text (anchors in the
  // pattern make it a whole-text test).
  bool Exec(const WideString& Text) const;

 private:
  struct Code;
  WideString FExpression;
  std::unique_ptr<Code> FCode;
};
