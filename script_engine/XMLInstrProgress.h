// TProgress: a live progress bar streamed to the browser while a long
// script runs. Placed inside a loop, the first run in a request sends the
// header template, later runs send small script calls that move the bar
// and show the elapsed and remaining time, and the run that reaches the
// maximum sends the end label, the end script and the footer template.
//
// The progress of a request lives in its context ("Tavrik_FirstWrite",
// "Tavrik_Progress.Start", "Tavrik_Progress.Current",
// "Tavrik_Progress.Max"), so a new request starts with the header again.
#pragma once

#include <string_view>

#include "platform/win/DateTime.h"
#include "script_engine/XMLInstruction.h"

// Folder joined with Name when that file exists, else the application's
// root folder joined with "XML" and Name.
WideString FindTemplateFile(const WideString& Folder, const WideString& Name);

// The clock of the progress steps (Now; a test may set its own).
extern TDateTime (*ProgressClock)();

// Sends one progress template to the client: the response headers go out
// first (uncompressed), then the 8-bit file with its variable references
// expanded against the context; a value the client sent (or one made from
// it: Tavrik_SkinPath, Tavrik_PictosPath) goes in HTML-escaped, "{" too, and
// is not expanded again. Fails with
// "TProgress.DoProcess - File not found: " + FileName.
void SendProgressTemplate(IXMLRequest* Request, IXMLContext* Context, const WideString& FileName);

class TProgress : public TXMLInstruction {
 public:
  static constexpr std::u16string_view ClassName = u"TProgress";
  TProgress() : TXMLInstruction(ClassName) {}
  void PrepareFromDOMElement(IXMLCursor* Element) override;

  const WideString& MaxField() const { return FMaxField; }
  int32_t StepValue() const { return FStepValue; }
  int32_t StepInterval() const { return FStepInterval; }
  const WideString& UpdateMode() const { return FUpdateMode; }

 protected:
  // One step; the children of Progress are not run.
  void DoProcess(IXMLContext* Context, IXMLCursor* Input, IXMLCursor* Output) override;

 private:
  void Step(IXMLRequest* Request, IXMLContext* Context, const WideString& Folder);
  WideString Expand(const WideString& Text) const;

  WideString FMaxField;
  int32_t FStepValue = 1;
  int32_t FStepInterval = 1000;
  WideString FProgressLabel;
  WideString FEndLabel;
  WideString FEndScript;
  WideString FUpdateMode;
  // Run fields.
  int32_t FCurrent = 0;
  TDateTime FStart = 0;
  TDateTime FLastWrite = 0;
};
