/*
 * Compiles a pattern once in the constructor and runs it against the text given to Exec; pattern
 * and subject both pass through WideToAnsi first, so matching and the reported offset count bytes,
 * not UTF-16 units.
 */
#include "script_engine/RegExpr.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "platform/win/Exceptions.h"

struct TRegExpr::Code {
  pcre2_code* code = nullptr;
  // pcre2_code_free accepts null, so a constructor that throws after a failed compile unwinds
  // through here without harm.
  ~Code() { pcre2_code_free(code); }
};

TRegExpr::TRegExpr(const WideString& Expression) : FExpression(Expression), FCode(std::make_unique<Code>()) {
  const std::string pattern = WideToAnsi(Expression);
  int error = 0;
  PCRE2_SIZE offset = 0;
  FCode->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), 0, &error,
                              &offset, nullptr);
  if (!FCode->code) {
    PCRE2_UCHAR buffer[256];
    pcre2_get_error_message(error, buffer, sizeof buffer);
    throw Exception(u"TRegExpr compile: " + AnsiToWide(reinterpret_cast<const char*>(buffer)) + u" at offset " +
                    IntToStrW(int64_t(offset)));
  }
}

TRegExpr::~TRegExpr() = default;

bool TRegExpr::Exec(const WideString& Text) const {
  const std::string subject = WideToAnsi(Text);
  // Match data belongs to one call, so Exec leaves the object unchanged. It is freed before rc is
  // examined, which covers both the returns and the throw.
  pcre2_match_data* data = pcre2_match_data_create_from_pattern(FCode->code, nullptr);
  if (!data) throw Exception(u"TRegExpr exec: out of memory");
  int rc = pcre2_match(FCode->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0, data,
                       nullptr);
  pcre2_match_data_free(data);
  if (rc >= 0) return true;
  if (rc == PCRE2_ERROR_NOMATCH) return false;
  PCRE2_UCHAR buffer[256];
  pcre2_get_error_message(rc, buffer, sizeof buffer);
  throw Exception(u"TRegExpr exec: " + AnsiToWide(reinterpret_cast<const char*>(buffer)));
}
