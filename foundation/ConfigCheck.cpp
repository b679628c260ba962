/*
 * Turns configuration problems into text lines and reports them once for each version of a file.
 * ReportConfigProblems first settles under the lock which files are new, then prints and traces
 * their problems with the lock released. The other functions serve the checks that build the
 * problems: NearMiss suggests a name and CursorLine finds the place.
 */
#include "foundation/ConfigCheck.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <set>
#include <utility>

#include "foundation/Files.h"
#include "foundation/Trace.h"
#include "foundation/XMLCursor.h"
#include "platform/win/Paths.h"

namespace {

// The edit distance of two texts, letters compared without regard to case.
size_t Distance(const WideString& a, const WideString& b) {
  const WideString x = UpperW(a), y = UpperW(b);
  // One row serves the whole table: after pass i, row[j] is the distance from the first i units of
  // x to the first j of y. A swap of neighbours costs 2, so "PROT" is 2 from "PORT".
  std::vector<size_t> row(y.size() + 1);
  for (size_t j = 0; j <= y.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= x.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= y.size(); ++j) {
      const size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (x[i - 1] == y[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[y.size()];
}

struct TReportState {
  std::mutex Lock;
  std::set<std::pair<WideString, int64_t>> Reported;
  std::function<void(const std::string&)> Console;
};

TReportState& State() {
  static TReportState state;
  return state;
}

}  // namespace

WideString ShownPath(const WideString& FileName) {
  if (FileName.empty()) return FileName;
  return Utf8ToWide(win::MapPath(FileName));
}

WideString ProblemText(const TConfigProblem& Problem) {
  WideString text = ShownPath(Problem.FileName);
  if (Problem.Line > 0) text += (text.empty() ? u"line " : u":") + IntToStrW(Problem.Line);
  return text.empty() ? Problem.Message : text + u": " + Problem.Message;
}

WideString NearMiss(const WideString& Name, const std::vector<WideString>& Known) {
  if (Name.empty() || std::find(Known.begin(), Known.end(), Name) != Known.end()) return {};
  WideString best;
  // Starting at 3 with a strict comparison admits distances 1 and 2 only, and the first candidate
  // wins a tie.
  size_t bestDistance = 3;
  for (const WideString& candidate : Known) {
    if (SameTextW(candidate, Name)) return candidate;
    if (Name.size() < 4 || candidate.size() < 4) continue;
    const size_t d = Distance(Name, candidate);
    if (d < bestDistance) {
      bestDistance = d;
      best = candidate;
    }
  }
  return best;
}

int32_t CursorLine(IXMLCursor* Cursor) {
  if (!Cursor) return 0;
  try {
    TComPtr<IXMLCursorNodes> nodes = TComPtr<IXMLCursor>(Cursor).As<IXMLCursorNodes>();
    return nodes ? nodes->GetNode().Line() : 0;
  } catch (...) {
    return 0;
  }
}

void ReportConfigProblems(const TConfigProblems& Problems) {
  if (Problems.empty()) return;
  TReportState& state = State();
  // The files in the order first met, each with whether it is new.
  std::vector<std::pair<WideString, bool>> files;
  std::function<void(const std::string&)> console;
  {
    std::lock_guard lock(state.Lock);
    for (const TConfigProblem& problem : Problems) {
      const WideString key = UpperW(win::NormalizePath(problem.FileName));
      if (std::any_of(files.begin(), files.end(), [&](const auto& f) { return f.first == key; })) continue;
      // Newness is settled once for each file in the batch, so its second problem is still printed
      // although the key is by then in Reported.
      files.emplace_back(key, state.Reported.insert({key, GetFileAge(problem.FileName)}).second);
    }
    // Copied so that the function runs outside the lock and may itself call
    // SetConfigProblemConsole.
    console = state.Console;
  }
  for (const TConfigProblem& problem : Problems) {
    const WideString key = UpperW(win::NormalizePath(problem.FileName));
    // The search cannot miss: the loop above added the key of each problem's file.
    if (!std::find_if(files.begin(), files.end(), [&](const auto& f) { return f.first == key; })->second) continue;
    const WideString text = ProblemText(problem);
    const std::string line = WideToUtf8(text);
    if (console) {
      console(line);
    } else {
      std::fprintf(stderr, "%s\n", line.c_str());
      std::fflush(stderr);
    }
    TraceError(LogSettings, nullptr, u"ConfigurationCheck", text);
  }
}

void SetConfigProblemConsole(std::function<void(const std::string&)> Console) {
  TReportState& state = State();
  std::lock_guard lock(state.Lock);
  state.Console = std::move(Console);
}
