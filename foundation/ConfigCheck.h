// The configuration check: what is wrong in a configuration file, a
// services file or a script, found where it is written, as
// "file:line: message", with the file's real (POSIX) path.
//
// The checks themselves live with what they know (the script engine knows
// the instructions, the application server the settings); this unit holds
// what they share: the problem record, its text, the near-miss suggestion,
// the line of an element, and the report that prints each problem of one
// version of a file once, on the console and in the trace.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/com/StdXML.h"
#include "platform/win/Text.h"

struct TConfigProblem {
  WideString FileName;  // as the program names it (Windows form)
  int32_t Line = 0;     // 0: the file as a whole
  WideString Message;
  // A problem that stops what the file describes from running (an
  // instruction no one knows); the others are warnings.
  bool Fatal = false;
};
using TConfigProblems = std::vector<TConfigProblem>;

// The real path of a file the program names in Windows form ("Z:\srv\a"
// is "/srv/a").
WideString ShownPath(const WideString& FileName);
// "file:line: message" ("file: message" without a line).
WideString ProblemText(const TConfigProblem& Problem);
// The name of Known closest to Name when it is a near miss (equal but for
// case, or one or two letters away, ignoring case, for names of four
// letters or more); empty when there is none or Name is itself known.
WideString NearMiss(const WideString& Name, const std::vector<WideString>& Known);
// Whether a node name selected among an element's children is an
// element's (a comment, a text or a processing instruction is "#...").
inline bool IsElementName(const WideString& Name) { return !Name.empty() && Name[0] != u'#'; }
// The source line of the cursor's current node; 0 when unknown.
int32_t CursorLine(IXMLCursor* Cursor);

// Prints each problem as ProblemText on the console and writes it to the
// trace as an error, once for each version (file age) of its file: a file
// read again unchanged, by another collection or at the next request, is
// not reported again.
void ReportConfigProblems(const TConfigProblems& Problems);
// Where ReportConfigProblems prints (default: the standard error, a line
// each); for tests. An empty function restores the default.
void SetConfigProblemConsole(std::function<void(const std::string&)> Console);
