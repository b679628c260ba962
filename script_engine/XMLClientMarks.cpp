/*
 * Carries the client mark through reads, writes and "{$name}" expansion, and keeps marked text
 * from being expanded. The read and write helpers ask the context or cursor for its mark support
 * and fall back to plain access without it. The expansion helpers examine the references before
 * they expand, because the expanded text no longer shows where a value came from. BindClientValues
 * likewise works on a statement before its expansion: it replaces the client references, leaves
 * the others in place, and hands back the bindings that belong to the new text.
 */
#include "script_engine/XMLClientMarks.h"

#include "foundation/Errors.h"
#include "foundation/ServerNames.h"
#include "foundation/XMLContext.h"
#include "foundation/XMLCursor.h"
#include "script_engine/XMLInstruction.h"
#include "script_engine/XMLUpdater.h"

namespace gram {

namespace {

// One "{$name}" reference as the application finds it: the next "{$", then
// the first "}" after it. False when there is none (or it is unterminated).
struct TReference {
  size_t Open = 0;   // the "{"
  size_t Close = 0;  // the "}"
  WideString Name;
};

// For "a{$id}b" this gives Open 1, Close 5 and Name "id". "{$}" counts as a reference with an
// empty name. When the answer is false, ref keeps its former content, so callers must test the
// result before using it.
bool NextReference(std::u16string_view text, size_t from, TReference& ref) {
  size_t open = text.find(u"{$", from);
  if (open == std::u16string_view::npos) return false;
  size_t close = text.find(u'}', open + 2);
  if (close == std::u16string_view::npos) return false;
  ref.Open = open;
  ref.Close = close;
  ref.Name = WideString(text.substr(open + 2, close - open - 2));
  return true;
}

// Null for an instruction without a gram; ExpandMarked then resolves references from the context
// alone.
TComPtr<IXMLCollection2> CollectionOf(TXMLInstruction& instruction) {
  IXMLGram2* gram = instruction.XMLGram();
  return gram ? gram->GetXMLCollection() : nullptr;
}

}  // namespace

// ---- reading and writing --------------------------------------------------------------

WideString MarkedValue(IXMLContext* Context, const WideString& Name, bool& ClientSupplied) {
  // Cleared first, so that the early returns below report an unmarked value.
  ClientSupplied = false;
  if (!Context) return {};
  TComPtr<IXMLContextMarks> marks;
  if (!Supports(Context, marks)) return Context->GetValue(Name);
  return marks->GetValueAndMark(Name, ClientSupplied);
}

void SetMarkedValue(IXMLContext* Context, const WideString& Name, const WideString& Value, bool ClientSupplied) {
  TComPtr<IXMLContextMarks> marks;
  if (ClientSupplied && Supports(Context, marks)) marks->SetClientValue(Name, Value);
  else Context->SetValue(Name, Value);
}

WideString MarkedDocValue(IXMLCursor* Document, const WideString& XPath, bool& ClientSupplied) {
  ClientSupplied = false;
  if (!Document) return {};
  // The marks belong to TXMLCursor itself, hence the cast to the class; another kind of document
  // is read plainly and reported as unmarked.
  if (auto* cursor = dynamic_cast<TXMLCursor*>(Document)) return cursor->GetMarkedValue(XPath, ClientSupplied);
  return Document->GetValue(XPath);
}

void SetMarkedDocValue(IXMLCursor* Document, const WideString& XPath, const WideString& Value, bool ClientSupplied) {
  if (!Document) return;
  if (auto* cursor = dynamic_cast<TXMLCursor*>(Document)) cursor->SetMarkedValue(XPath, Value, ClientSupplied);
  else Document->SetValue(XPath, Value);
}

bool HoldsClientValue(IXMLCursor* Cursor) {
  // A null Cursor needs no test of its own: the cast of null gives null, and the answer is false.
  auto* cursor = dynamic_cast<TXMLCursor*>(Cursor);
  return cursor && cursor->HasClientMark();
}

void MarkClientDocument(IXMLCursor* Cursor) {
  if (auto* cursor = dynamic_cast<TXMLCursor*>(Cursor)) cursor->MarkDocumentAsClients();
}

// ---- expansion --------------------------------------------------------------------------

bool TakesInClientValue(std::u16string_view Text, IXMLContext* Context) {
  TComPtr<IXMLContextMarks> marks;
  if (!Context || !Supports(Context, marks)) return false;
  TReference ref;
  // Each search resumes after the "}" of the last reference, and the first marked value settles
  // the answer.
  for (size_t from = 0; NextReference(Text, from, ref); from = ref.Close + 1) {
    bool client = false;
    marks->GetValueAndMark(ref.Name, client);
    if (client) return true;
  }
  return false;
}

TExpansion ExpandMarked(IXMLCollection* Collection, IXMLContext* Context, const WideString& Text,
                        bool TextClientSupplied) {
  // This must come before any lookup: a client value "{$secret}" stays these nine characters
  // instead of fetching the variable.
  if (TextClientSupplied) return {Text, true};
  if (Text.find(u"{$") == WideString::npos) return {Text, false};
  TExpansion result;
  // Taken from Text rather than from the result, where the references have already been replaced.
  result.ClientSupplied = TakesInClientValue(Text, Context);
  result.Text = Collection ? Collection->ExpandVariables(Text) : ExpandContextVariables(Text, Context);
  return result;
}

TExpansion ExpandMarked(TXMLInstruction& Instruction, IXMLContext* Context, const WideString& Text,
                        bool TextClientSupplied) {
  TComPtr<IXMLCollection2> collection = CollectionOf(Instruction);
  return ExpandMarked(collection.get(), Context, Text, TextClientSupplied);
}

TExpansion ExpandValueOr(IXMLCollection* Collection, IXMLContext* Context, const WideString& Name,
                         const WideString& Configured) {
  bool client = false;
  WideString value = MarkedValue(Context, Name, client);
  // A missing and an empty value are treated alike. Configured is passed as unmarked text, so its
  // references are expanded and only they can mark the result.
  if (value.empty()) return ExpandMarked(Collection, Context, Configured);
  return ExpandMarked(Collection, Context, value, client);
}

WideString ExpandEscapingClientValues(TXMLInstruction& Instruction, IXMLContext* Context, const WideString& Text,
                                      const std::function<WideString(const WideString&)>& Escape) {
  TComPtr<IXMLContextMarks> marks;
  if (!Context || !Supports(Context, marks) || !TakesInClientValue(Text, Context))
    return ExpandMarked(Instruction, Context, Text).Text;
  // Each client reference becomes a stand-in of private-use characters,
  // which the expansion leaves alone, and then the escaped value.
  constexpr char16_t kOpen = u'\uE000', kClose = u'\uE001';
  std::vector<WideString> values;
  WideString text;
  size_t from = 0;
  TReference ref;
  for (; NextReference(Text, from, ref); from = ref.Close + 1) {
    bool client = false;
    WideString value = marks->GetValueAndMark(ref.Name, client);
    text.append(Text, from, ref.Open - from);
    if (client) {
      // With a client value x, "<b>{$x}</b>" becomes "<b>", U+E000, "0", U+E001, "</b>". The
      // expansion therefore never sees the value, and Escape gets it in its raw form.
      text += kOpen + IntToStrW(int64_t(values.size())) + kClose;
      values.push_back(Escape(value));
    } else {
      // Other references are copied unchanged for the expansion below to resolve.
      text.append(Text, ref.Open, ref.Close + 1 - ref.Open);
    }
  }
  // The rest after the last reference, including a "{$" that is never closed.
  text.append(Text, from, WideString::npos);
  const WideString expanded = ExpandMarked(Instruction, Context, text).Text;
  WideString out;
  out.reserve(expanded.size());
  for (size_t i = 0; i < expanded.size(); ++i) {
    size_t close = expanded[i] == kOpen ? expanded.find(kClose, i) : WideString::npos;
    int64_t index = -1;
    if (close != WideString::npos && TryStrToInt64W(expanded.substr(i + 1, close - i - 1), index) && index >= 0 &&
        index < int64_t(values.size())) {
      out += values[size_t(index)];
      i = close;
    } else {
      out += expanded[i];
    }
  }
  return out;
}

// ---- SQL statement text -------------------------------------------------------------------

bool IsSQLNumber(std::u16string_view Value) {
  // The whole text must match: "-12.5" passes, while "", "+1", ".5", "12." and "1e3" fail.
  size_t i = 0;
  if (i < Value.size() && Value[i] == u'-') ++i;
  auto digits = [&] {
    size_t start = i;
    while (i < Value.size() && Value[i] >= u'0' && Value[i] <= u'9') ++i;
    return i > start;
  };
  if (!digits()) return false;
  if (i < Value.size() && Value[i] == u'.') {
    ++i;
    if (!digits()) return false;
  }
  return i == Value.size();
}

namespace {

// Where the statement scan stands.
enum class TSQLState { Code, Literal, Identifier, LineComment, BlockComment };

// The message names the variable but does not repeat its value.
[[noreturn]] void RefuseClientValue(const WideString& name, std::u16string_view detail) {
  throw EConstraint(u"The value of {$" + name +
                    u"} comes from the client and may stand in an SQL statement only as a number, or alone "
                    u"between single quotes as a bound parameter" +
                    WideString(detail));
}

}  // namespace

// Copies the statement in one pass while tracking quotes and comments, so that a quote inside a
// comment does not pass for the start of a literal. With client values n = a'b and id = 7, "Name =
// '{$n}' AND ID = {$id}" binds a'b as the first parameter and writes 7 into the text.
WideString BindClientValues(const WideString& Statement, IXMLContext* Context, TSQLBindings& Bindings) {
  Bindings.clear();
  TComPtr<IXMLContextMarks> marks;
  if (!Context || !Supports(Context, marks) || Statement.find(u"{$") == WideString::npos) return Statement;
  const std::u16string_view text = Statement;
  const size_t n = text.size();
  WideString out;
  out.reserve(n);
  TSQLState state = TSQLState::Code;
  size_t literalOpen = WideString::npos;  // the opening quote of the current literal
  size_t i = 0;
  TReference ref;
  bool haveRef = NextReference(text, 0, ref);
  while (i < n) {
    if (haveRef && i == ref.Open) {
      bool client = false;
      WideString value = marks->GetValueAndMark(ref.Name, client);
      size_t after = ref.Close + 1;
      if (!client) {
        // The reference stays for the later expansion, and the scan state does not change.
        out.append(text.substr(i, after - i));
      } else if (state == TSQLState::Literal && literalOpen + 1 == i && after < n && text[after] == u'\'' &&
                 (after + 1 >= n || text[after + 1] != u'\'')) {
        // '{$name}': the whole literal becomes a bound parameter.
        const WideString param = names::kSQLValue + IntToStrW(int64_t(Bindings.size()) + 1);
        Bindings.push_back({param, value});
        out.erase(out.size() - 1);  // the opening quote
        // The spaces keep the parameter name apart from a word that directly follows the closing
        // quote.
        out += u" :" + param + u" ";
        after += 1;  // the closing quote
        // The closing quote is skipped, not scanned, so the state has to be set back here.
        state = TSQLState::Code;
      } else if (IsSQLNumber(value)) {
        // A "-" after a "-" (or after a value only the expansion knows) could open a comment.
        const char16_t before = i > 0 ? text[i - 1] : u' ';
        // With the value -3, "5-{$n}" would read "5--3" and lose the rest of the line.
        if (value[0] == u'-' && (before == u'-' || before == u'}'))
          RefuseClientValue(ref.Name, u" (a negative number may not follow \"-\" or another variable)");
        // Allowed in any state, also within a longer literal: '%{$n}%' with 12 gives '%12%'.
        // Digits, "." and "-" cannot end a literal.
        out += value;
      } else {
        RefuseClientValue(ref.Name, u"");
      }
      i = after;
      haveRef = NextReference(text, i, ref);
      continue;
    }
    const char16_t c = text[i];
    const char16_t next = i + 1 < n ? text[i + 1] : u'\0';
    out.push_back(c);
    ++i;
    switch (state) {
      case TSQLState::Code:
        if (c == u'\'') {
          state = TSQLState::Literal;
          literalOpen = i - 1;
        } else if (c == u'"') {
          state = TSQLState::Identifier;
        } else if (c == u'-' && next == u'-') {
          state = TSQLState::LineComment;
        } else if (c == u'/' && next == u'*') {
          out.push_back(next);
          ++i;
          state = TSQLState::BlockComment;
        }
        break;
      case TSQLState::Literal:
        if (c == u'\'') {
          // A doubled quote is taken as a pair; read singly, its first half would end the literal
          // too early.
          if (next == u'\'') {
            out.push_back(next);
            ++i;
          } else {
            state = TSQLState::Code;
          }
        }
        break;
      case TSQLState::Identifier:
        // A doubled quote needs no special case here: the first one leaves the state and the
        // second enters it again.
        if (c == u'"') state = TSQLState::Code;
        break;
      case TSQLState::LineComment:
        if (c == u'\n' || c == u'\r') state = TSQLState::Code;
        break;
      case TSQLState::BlockComment:
        if (c == u'*' && next == u'/') {
          out.push_back(next);
          ++i;
          state = TSQLState::Code;
        }
        break;
    }
  }
  return out;
}

}  // namespace gram
