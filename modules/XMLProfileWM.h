// TXMLProfileWM: users see and change their personal profile, and an
// administrator creates or restores profiles.
//
// Three kinds of files: the catalogue of profile items "ProfileItems.xml"
// (what can be set, in groups; loaded once per module and read again when
// it changes), the master profiles "Profiles.xml" (named sets of default
// values) and one profile file per user in the profile folder
// (Tavrik_ProfileDir), named after the user id.
//
// What the module holds to:
//  - the user is the one the request authenticated (Tavrik_Authenticated
//    "1" and the user id the server set); a client's own user id names no
//    file, and a user id that is not a plain file name names none either;
//  - a user changes only the public items of the catalogue, never a
//    "Tavrik_" name (the language his login form sets is the one framework
//    item written for him);
//  - GenerateProfiles is the supervisor's, and takes each user's id from
//    the security file's ID;
//  - profile files are written through a temporary file renamed over the
//    old one.
#pragma once

#include <vector>

#include "app_server/XMLComponent.h"
#include "app_server/XMLModule.h"

// The names that follow Prefix in Text, each once, in the order first met:
// a name ends at a blank, a quote, an apostrophe, ")", ",", "-" or "}".
void CollectProfileReferences(std::vector<WideString>& Names, const WideString& Text, const WideString& Prefix);

class TXMLProfileWM : public TXMLModule {
 public:
  explicit TXMLProfileWM(TComponent* Owner);
  WideString ClassName() const override { return u"TXMLProfileWM"; }

  // ---- published ----
  TComPtr<IXMLCursor> ProfileItemsFile;  // the annotated catalogue

  void Tavrik_FormProfileAfterXMLGram(TObject* Sender, IXMLGram* XMLGram, IXMLCursor* InputDoc, IXMLCursor* OutputDoc);
  void Tavrik_UpdateProfileAfterXMLGram(TObject* Sender, IXMLGram* XMLGram, IXMLCursor* InputDoc,
                                        IXMLCursor* OutputDoc);
  void Tavrik_RestoreProfileAfterXMLGram(TObject* Sender, IXMLGram* XMLGram, IXMLCursor* InputDoc,
                                         IXMLCursor* OutputDoc);
  void Tavrik_GenerateProfilesAfterXMLGram(TObject* Sender, IXMLGram* XMLGram, IXMLCursor* InputDoc,
                                           IXMLCursor* OutputDoc);
  void Tavrik_UpdateProfileValueAfterXMLGram(TObject* Sender, IXMLGram* XMLGram, IXMLCursor* InputDoc,
                                             IXMLCursor* OutputDoc);
  void Tavrik_FormProfileXMLServiceAfterXMLGram(TObject* Sender, IXMLGram* XMLGram, IXMLCursor* InputDoc,
                                                IXMLCursor* OutputDoc);

  // ---- the module's operations ----
  // Loads and annotates ProfileItems.xml when it changed (or was never read).
  void CheckProfileItemsFile();
  // The profile file of UserID; a blank or unusable id fails with
  // Tavrik_AUTHENTIFICATION_REQUIRED.
  WideString GetProfileFileName(const WideString& UserID);
  // Copies the master profile's items into Doc, the request context and
  // the request's profile document. A blank name takes the first master profile.
  void InitProfileFromMaster(IXMLCursor* Doc, const WideString& ProfileName);
  // The authenticated user's id, blank when the request has none.
  WideString AuthenticatedUserID();

  WideString ProfileItemsFileName;
  int64_t ProfileItemsAge = 0;

 protected:
  bool ReadStoredForm() override;

 private:
  TComPtr<IXMLRequest2> Request();
  // Loads File, or makes a new profile document filled from the
  // application's master profile (the request's profile document made
  // ready for it).
  TComPtr<IXMLCursor> LoadOrBuildProfile(const WideString& File);
  // Fills Doc from the application's master profile, the request's
  // profile document made ready for it (Doc becomes it when there is none).
  void InitProfileFromApplicationMaster(IXMLCursor* Doc);
  // Sets Name := Value in the document, the context and the request's profile document.
  void SetProfileValue(IXMLCursor* Doc, const WideString& Name, const WideString& Value);
  void SaveProfile(IXMLCursor* Doc, const WideString& File);
  // Public items of the catalogue, and the language; anything else is refused.
  bool IsWritableItem(const WideString& Name);
};
