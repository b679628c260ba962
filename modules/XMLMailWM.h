// The send-page modules: TXMLMailWM mails the page a user is looking at to
// other users, TXMLMessengerWM sends them its address by instant message.
// Each has a form action, which lists the users of the security file, and
// a send action, whose handler prepares the request context for its script
// (which sends with the SMTP or the Messenger instruction) before the
// action continues with Tavrik_InnerRedirect.
//
// What the handlers hold to: every recipient of ToList is a user of the
// security file (mail: the address the form lists, his Email or else his
// name; message: also his Messenger address), otherwise the action fails
// with "Tavrik_RECIPIENT_NOT_ALLOWED"; the page a mail renders is one the
// user may run, rendered with the page's query fields as client values;
// the sender is the user only when he is authenticated; a page address
// that already starts with http:// or https:// keeps its scheme, and any
// other scheme is refused ("Tavrik_INVALID_PAGEURL"). The texts the
// scripts send keep the client's mark.
#pragma once

#include "app_server/XMLComponent.h"
#include "app_server/XMLModule.h"

// The page with the sender's comments put in (see the module's unit).
WideString InsertComments(const WideString& Page, const WideString& Comments);
// The page with the relative href and src values of its tags resolved
// against Base (an absolute http or https address; any other Base leaves
// the page as it is). Comments and text are not touched.
WideString AbsoluteLinks(const WideString& Page, const WideString& Base);
// The text of the instant message.
WideString InstantMessageText(const WideString& FromName, const WideString& Time, const WideString& Comments,
                              const WideString& URL);

class TXMLMailWM : public TXMLModule {
 public:
  using TXMLModule::TXMLModule;
  WideString ClassName() const override { return u"TXMLMailWM"; }

  void Tavrik_FormEmailPageBeforeXMLGram(TObject* Sender, IXMLGram* XMLGram, IXMLCursor* InputDoc,
                                         IXMLCursor* OutputDoc, bool& Skip);
  void Tavrik_EmailPageBeforeXMLGram(TObject* Sender, IXMLGram* XMLGram, IXMLCursor* InputDoc, IXMLCursor* OutputDoc,
                                     bool& Skip);

 protected:
  bool ReadStoredForm() override;

 private:
  // The page of PageURL rendered for the current user (steps of the
  // handler between saving and restoring the context); a page asked for
  // as PDF is printed into PDFFile (in the Temp folder) and answers no HTML.
  WideString RenderPage(IXMLContext* Context, const WideString& PageURL, WideString& PDFFile);
};

class TXMLMessengerWM : public TXMLModule {
 public:
  using TXMLModule::TXMLModule;
  WideString ClassName() const override { return u"TXMLMessengerWM"; }

  void Tavrik_FormIMPageAfterXMLGram(TObject* Sender, IXMLGram* XMLGram, IXMLCursor* InputDoc, IXMLCursor* OutputDoc);
  void Tavrik_IMPageBeforeXMLGram(TObject* Sender, IXMLGram* XMLGram, IXMLCursor* InputDoc, IXMLCursor* OutputDoc,
                                  bool& Skip);

 protected:
  bool ReadStoredForm() override;
};
