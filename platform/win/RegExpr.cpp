// Compiles a pattern with PCRE2 in 16-bit units, runs it over a stored copy of the text and
// answers questions about the last match. Changing the expression or a modifier that affects
// compiling drops the compiled code, and the next search builds it again from the translated
// pattern. Each search leaves its offsets in the match data, and the getters read them there while
// FMatched is set. The width must be defined before pcre2.h is included, since it decides which
// variant the unsuffixed PCRE2 names stand for.
#define PCRE2_CODE_UNIT_WIDTH 16
#include "platform/win/RegExpr.h"

#include <pcre2.h>

#include <algorithm>

#include "platform/win/Format.h"

namespace {

// The header keeps both handles as void*, so its users need not include pcre2.h; these casts
// restore the types.
pcre2_code* Code(void* p) { return static_cast<pcre2_code*>(p); }
pcre2_match_data* Data(void* p) { return static_cast<pcre2_match_data*>(p); }

// A negative length (unknown code, or a message too long for the buffer) falls back to the bare
// number.
WideString PcreMessage(int code) {
  PCRE2_UCHAR buf[256];
  int n = pcre2_get_error_message(code, buf, 256);
  return n < 0 ? u"error " + IntToStrW(code) : WideString(reinterpret_cast<char16_t*>(buf), size_t(n));
}

bool IsModifierLetter(char16_t c) {
  return c == u'i' || c == u's' || c == u'g' || c == u'm' || c == u'x' || c == u'r' || c == u'-';
}

// Rewrites inline modifier groups into PCRE's letters: g becomes U with the
// opposite sense, r is dropped. Escapes and character classes are copied as
// they are.
WideString TranslateInlineModifiers(const WideString& e) {
  WideString out;
  out.reserve(e.size());
  size_t i = 0, n = e.size();
  while (i < n) {
    char16_t c = e[i];
    // Both units go out together, so an escaped "(" or "[" is not taken for the start of a group
    // or class.
    if (c == u'\\' && i + 1 < n) {
      out.append(e, i, 2);
      i += 2;
    } else if (c == u'[') {
      size_t j = i + 1;
      if (j < n && e[j] == u'^') j++;
      // A "]" right after "[" or "[^" is a literal member: "[]a]" is one class.
      if (j < n && e[j] == u']') j++;
      while (j < n && e[j] != u']') j += (e[j] == u'\\' && j + 1 < n) ? 2 : 1;
      // An unclosed class leaves j at n; the cap keeps the copy within the expression.
      j = std::min(n, j + 1);
      out.append(e, i, j - i);
      i = j;
    } else if (c == u'(' && i + 2 < n && e[i + 1] == u'?' && IsModifierLetter(e[i + 2])) {
      size_t j = i + 2;
      while (j < n && IsModifierLetter(e[j])) j++;
      if (j >= n || (e[j] != u')' && e[j] != u':')) {  // not a modifier group: PCRE decides
        // The unit at j is left for the next round, so "(?-1)" passes through unchanged.
        out.append(e, i, j - i);
        i = j;
        continue;
      }
      WideString on, off;
      bool negative = false;
      for (size_t k = i + 2; k < j; k++) {
        char16_t m = e[k];
        if (m == u'-') negative = true;
        else if (m == u'r') continue;
        else if (m == u'g') (negative ? on : off) += u'U';
        else (negative ? off : on) += m;
      }
      out += u"(?";
      out += on;
      if (!off.empty()) out += u"-" + off;
      if (on.empty() && off.empty()) out += e[j] == u')' ? u":)" : u":";  // nothing left to set
      else out += e[j];
      i = j + 1;
    } else {
      out += c;
      i++;
    }
  }
  return out;
}

}  // namespace

TRegExpr::TRegExpr() = default;

TRegExpr::TRegExpr(const WideString& expression) : FExpression(expression) {}

TRegExpr::~TRegExpr() { Invalidate(); }

// Clearing the pointers allows repeated calls, and clearing FMatched keeps the getters and
// ExecNext away from freed match data.
void TRegExpr::Invalidate() {
  if (FMatchData) pcre2_match_data_free(Data(FMatchData));
  if (FCode) pcre2_code_free(Code(FCode));
  FMatchData = nullptr;
  FCode = nullptr;
  FMatched = false;
}

void TRegExpr::SetExpression(const WideString& expression) {
  FExpression = expression;
  Invalidate();
}

void TRegExpr::SetModifierI(bool on) {
  if (FModI != on) {
    FModI = on;
    Invalidate();
  }
}
void TRegExpr::SetModifierS(bool on) {
  if (FModS != on) {
    FModS = on;
    Invalidate();
  }
}
void TRegExpr::SetModifierG(bool on) {
  if (FModG != on) {
    FModG = on;
    Invalidate();
  }
}
void TRegExpr::SetModifierM(bool on) {
  if (FModM != on) {
    FModM = on;
    Invalidate();
  }
}
void TRegExpr::SetModifierX(bool on) {
  if (FModX != on) {
    FModX = on;
    Invalidate();
  }
}
// Compile does not read this flag, so the compiled code and the last match stay valid.
void TRegExpr::SetModifierR(bool on) { FModR = on; }

WideString TRegExpr::ModifierStr() const {
  const std::pair<char16_t, bool> mods[] = {{u'i', FModI}, {u'r', FModR}, {u's', FModS},
                                            {u'g', FModG}, {u'm', FModM}, {u'x', FModX}};
  WideString on, off;
  for (auto& [letter, state] : mods) (state ? on : off) += letter;
  return off.empty() ? on : on + u"-" + off;
}

// Letters take effect as they are read, so those before an unknown one stay applied when it
// raises. After a "-" the rest are switched off; a second "-" changes nothing.
void TRegExpr::SetModifierStr(const WideString& modifiers) {
  bool state = true;
  for (char16_t c : modifiers) {
    switch (WideLowerChar(c)) {
      case u'-':
        state = false;
        break;
      case u'i':
        SetModifierI(state);
        break;
      case u'r':
        SetModifierR(state);
        break;
      case u's':
        SetModifierS(state);
        break;
      case u'g':
        SetModifierG(state);
        break;
      case u'm':
        SetModifierM(state);
        break;
      case u'x':
        SetModifierX(state);
        break;
      default:
        throw ERegExpr(Format(u"Unknown regular expression modifier '%s'", {WideString(1, c)}));
    }
  }
}

void TRegExpr::Compile() {
  Invalidate();
  if (FExpression.empty()) throw ERegExpr(u"Regular expression is empty");
  // With MATCH_INVALID_UTF a text holding a lone surrogate can still be searched instead of ending
  // in a UTF error.
  uint32_t options = PCRE2_UTF | PCRE2_MATCH_INVALID_UTF | PCRE2_DOLLAR_ENDONLY;
  if (FModI) options |= PCRE2_CASELESS;
  if (FModS) options |= PCRE2_DOTALL;
  if (!FModG) options |= PCRE2_UNGREEDY;
  if (FModM) options = (options & ~PCRE2_DOLLAR_ENDONLY) | PCRE2_MULTILINE;
  if (FModX) options |= PCRE2_EXTENDED;
  WideString pattern = TranslateInlineModifiers(FExpression);
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &error, &offset, nullptr);
  if (!code)
    throw ERegExpr(Format(u"Invalid regular expression \"%s\": %s at position %d",
                          {FExpression, PcreMessage(error), int(offset) + 1}));
  // Stored before the match data is created, so that Invalidate frees the code if that allocation
  // fails.
  FCode = code;
  FMatchData = pcre2_match_data_create_from_pattern(code, nullptr);
  if (!FMatchData) {
    Invalidate();
    throw EOutOfMemory(u"Out of memory");
  }
}

bool TRegExpr::Search(size_t start, bool notEmptyAtStart) {
  if (!FCode) Compile();
  // Cleared before any exit, so a search that fails or raises leaves no stale match to read.
  FMatched = false;
  // A start equal to the size is allowed: an empty match can lie at the very end.
  if (start > FInput.size()) return false;
  pcre2_match_context* ctx = pcre2_match_context_create(nullptr);
  if (!ctx) throw EOutOfMemory(u"Out of memory");
  pcre2_set_match_limit(ctx, FMatchLimit);
  pcre2_set_depth_limit(ctx, FMatchLimit);
  int rc = pcre2_match(Code(FCode), reinterpret_cast<PCRE2_SPTR>(FInput.data()), FInput.size(), start,
                       notEmptyAtStart ? PCRE2_NOTEMPTY_ATSTART : 0, Data(FMatchData), ctx);
  pcre2_match_context_free(ctx);
  if (rc == PCRE2_ERROR_NOMATCH) return false;
  if (rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT || rc == PCRE2_ERROR_HEAPLIMIT)
    throw ERegExpr(
        Format(u"Regular expression \"%s\" is too complex for this text (match limit reached)", {FExpression}));
  if (rc < 0) throw ERegExpr(Format(u"Regular expression \"%s\": %s", {FExpression, PcreMessage(rc)}));
  FMatched = true;
  return true;
}

bool TRegExpr::Exec(const WideString& input) {
  FInput = input;
  return Search(0, false);
}

// Continues from the end of the last match. With "a*" on "ba" the matches are empty at 1, "a" at
// 2, empty at 3, then false; further calls stay false until Exec or ExecPos matches.
bool TRegExpr::ExecNext() {
  if (!FMatched) return false;
  PCRE2_SIZE* ov = pcre2_get_ovector_pointer(Data(FMatchData));
  // After an empty match the next one may not be empty at the same place.
  return Search(ov[1], ov[0] == ov[1]);
}

// The whole input is still passed to PCRE, so look-behind sees the text before the offset. Offsets
// below 1 count as 1.
bool TRegExpr::ExecPos(int offset) { return Search(offset < 1 ? 0 : size_t(offset - 1), false); }

// The highest group that took part, not how many did: "(a)|(b)|(c)" on "b" gives 2.
int TRegExpr::SubExprMatchCount() const {
  if (!FMatched) return -1;
  uint32_t pairs = pcre2_get_ovector_count(Data(FMatchData));
  PCRE2_SIZE* ov = pcre2_get_ovector_pointer(Data(FMatchData));
  int last = 0;
  for (uint32_t i = 1; i < pairs; i++)
    if (ov[2 * i] != PCRE2_UNSET) last = int(i);
  return last;
}

// The vector holds a start and end pair per group, zero-based: "(b)" on "ab" has 1 and 2 for group
// 1, giving position 2 and length 1.
int TRegExpr::MatchPos(int index) const {
  if (!FMatched || index < 0 || uint32_t(index) >= pcre2_get_ovector_count(Data(FMatchData))) return -1;
  PCRE2_SIZE* ov = pcre2_get_ovector_pointer(Data(FMatchData));
  return ov[2 * index] == PCRE2_UNSET ? -1 : int(ov[2 * index]) + 1;
}

int TRegExpr::MatchLen(int index) const {
  int pos = MatchPos(index);
  if (pos < 0) return -1;
  PCRE2_SIZE* ov = pcre2_get_ovector_pointer(Data(FMatchData));
  return int(ov[2 * index + 1] - ov[2 * index]);
}

WideString TRegExpr::Match(int index) const {
  int pos = MatchPos(index);
  return pos < 0 ? WideString() : FInput.substr(size_t(pos - 1), size_t(MatchLen(index)));
}
