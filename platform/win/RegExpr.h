// Regular expressions for pattern checks, over PCRE2 (UTF-16).
//
// TRegExpr keeps an expression, compiles it on first use (or by Compile) and
// searches texts with it. Exec finds the first match anywhere in the text;
// anchors in the expression make it a whole-text check. Positions are 1-based
// and count UTF-16 code units; group 0 is the whole match.
//
// Reading of expressions (where it differs from plain PCRE):
//  - modifiers and their defaults: i (case-insensitive) off, s (dot matches
//    line breaks) on, g (greedy repeats) on, m (^ and $ at line breaks) off,
//    x (extended syntax) off; r (Russian ranges) is accepted and has no effect;
//  - without m, "$" matches only at the very end of the text, never before a
//    final line break;
//  - inline modifier groups may use g and r: "(?g)" / "(?-g)" switch greedy
//    repeats on and off, r is dropped;
//  - \w, \d and \s are the ASCII classes; case folding covers all of Unicode.
// Everything else PCRE reads (look-behind, atomic groups, ...) is accepted too.
//
// Every search runs under a match limit, so a pathological expression cannot
// hold a request: reaching it raises ERegExpr rather than answering "no match".
#pragma once

#include <cstdint>

#include "platform/win/Exceptions.h"
#include "platform/win/Text.h"

DECLARE_EXCEPTION(ERegExpr, Exception)

class TRegExpr {
 public:
  // Steps of the matching engine allowed per search.
  static constexpr uint32_t DefaultMatchLimit = 1000000;

  TRegExpr();
  explicit TRegExpr(const WideString& expression);
  ~TRegExpr();
  TRegExpr(const TRegExpr&) = delete;
  TRegExpr& operator=(const TRegExpr&) = delete;

  const WideString& Expression() const { return FExpression; }
  void SetExpression(const WideString& expression);

  bool ModifierI() const { return FModI; }
  bool ModifierS() const { return FModS; }
  bool ModifierG() const { return FModG; }
  bool ModifierM() const { return FModM; }
  bool ModifierX() const { return FModX; }
  bool ModifierR() const { return FModR; }
  void SetModifierI(bool on);
  void SetModifierS(bool on);
  void SetModifierG(bool on);
  void SetModifierM(bool on);
  void SetModifierX(bool on);
  void SetModifierR(bool on);
  // The modifiers as letters: the ones on, then "-" and the ones off ("rsg-imx").
  WideString ModifierStr() const;
  // Letters switch modifiers on, letters after "-" switch them off; raises
  // ERegExpr for an unknown letter.
  void SetModifierStr(const WideString& modifiers);

  uint32_t MatchLimit() const { return FMatchLimit; }
  void SetMatchLimit(uint32_t steps) { FMatchLimit = steps; }

  // Compiles now; raises ERegExpr with the reason and position of a fault.
  void Compile();
  // The first match in Input (compiling first when needed).
  bool Exec(const WideString& input);
  // The next match after the last one in the same input.
  bool ExecNext();
  // The first match starting at or after the 1-based Offset of the last input.
  bool ExecPos(int offset = 1);

  const WideString& InputString() const { return FInput; }
  // Number of the last group of the expression that took part in the last
  // match (0: only the whole match); -1 when the last search failed.
  int SubExprMatchCount() const;
  // 1-based position and length of group Index of the last match; -1 when the
  // group did not take part (or there is no such group or match).
  int MatchPos(int index = 0) const;
  int MatchLen(int index = 0) const;
  // The text of group Index; '' when it did not take part.
  WideString Match(int index = 0) const;

 private:
  void Invalidate();
  bool Search(size_t start, bool notEmptyAtStart);

  WideString FExpression;
  bool FModI = false, FModS = true, FModG = true, FModM = false, FModX = false, FModR = true;
  uint32_t FMatchLimit = DefaultMatchLimit;
  void* FCode = nullptr;       // pcre2_code_16
  void* FMatchData = nullptr;  // pcre2_match_data_16
  WideString FInput;
  bool FMatched = false;
};
