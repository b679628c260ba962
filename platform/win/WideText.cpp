#include "platform/win/WideText.h"

#include <unicode/coll.h>
#include <unicode/locid.h>

#include <memory>

#include "platform/win/Exceptions.h"

namespace {

// One collator per strength, built once; ICU collators are safe to share
// for comparisons.
const icu::Collator& Collator(bool ignoreCase) {
  struct Pair {
    std::unique_ptr<icu::Collator> exact, caseless;
    UErrorCode status = U_ZERO_ERROR;
    Pair() {
      icu::Locale locale("fr", "FR");
      exact.reset(icu::Collator::createInstance(locale, status));
      if (U_SUCCESS(status)) caseless.reset(icu::Collator::createInstance(locale, status));
      if (U_SUCCESS(status)) {
        exact->setStrength(icu::Collator::TERTIARY);
        caseless->setStrength(icu::Collator::SECONDARY);
      }
    }
  };
  static const Pair pair;
  if (U_FAILURE(pair.status) || !pair.exact || !pair.caseless) {
    EOSError e(u"System Error.  Code: 87.\r\nThe collator cannot be created: " + W(u_errorName(pair.status)));
    e.ErrorCode = 87;
    throw e;
  }
  return ignoreCase ? *pair.caseless : *pair.exact;
}

int Compare(std::u16string_view a, std::u16string_view b, bool ignoreCase) {
  UErrorCode status = U_ZERO_ERROR;
  UCollationResult r = Collator(ignoreCase).compare(a.data(), int32_t(a.size()), b.data(), int32_t(b.size()), status);
  if (U_FAILURE(status)) {
    EOSError e(u"System Error.  Code: 87.\r\nThe comparison failed: " + W(u_errorName(status)));
    e.ErrorCode = 87;
    throw e;
  }
  return r < 0 ? -1 : r > 0 ? 1 : 0;
}

}  // namespace

int WideCompareStr(std::u16string_view a, std::u16string_view b) { return Compare(a, b, false); }
int WideCompareText(std::u16string_view a, std::u16string_view b) { return Compare(a, b, true); }

WideString WideUpperCase(std::u16string_view s) { return UpperW(s); }
WideString WideLowerCase(std::u16string_view s) { return LowerW(s); }

WideString WideQuotedStr(std::u16string_view s, WideChar quote) {
  WideString r;
  r.reserve(s.size() * 2 + 2);
  r += quote;
  for (WideChar c : s) {
    r += c;
    if (c == quote) r += quote;
  }
  r += quote;
  return r;
}

WideString WideExtractQuotedStr(std::u16string_view s, WideChar quote, size_t& position) {
  if (position < 1 || position > s.size() || s[position - 1] != quote) return {};
  WideString r;
  size_t i = position;  // 0-based index of the character after the opening quote
  size_t kept = 0;      // length of r up to and including the last doubled quote
  while (i < s.size()) {
    if (s[i] == quote) {
      if (i + 1 < s.size() && s[i + 1] == quote) {
        r += quote;
        kept = r.size();
        i += 2;
        continue;
      }
      position = i + 2;  // closing quote found: move after it
      return r;
    }
    r += s[i++];
  }
  // No closing quote: what follows the last doubled quote is dropped.
  r.resize(kept);
  position = s.size() + 1;
  return r;
}
