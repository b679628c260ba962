// The instructions of the generic object store: KInsert creates an object
// in table K, KUpdate changes one, KDelete disables one together with its
// links, K2Insert creates a link in table K2. Objects are never deleted
// physically; every change stamps a new version (a "GENERAL" id) and records
// in the object's system block who changed it and when. Their SQL is fixed
// and their parameters are declared by the instructions themselves; the
// values come from the request context, which the instruction fills first.
//
// <KInsert Name="New"><DataSource>SHOP</DataSource><K_DATA_ROOT>CAR</K_DATA_ROOT>
//   <K_ID>CarID</K_ID><KKND_ID1>12</KKND_ID1><K_NAME_>{$Model}</K_NAME_>
//   <Fields><Field>Colour</Field></Fields></KInsert>
//
// The user values USER_KUSR, USER_SCOPE and USER_DEFAULT_KUSR_RIGHT, the
// explicit rights and the given id of an insert, and the object a delete
// disables must come from the application (the user's profile, a script, a
// row it read), never from the client: a client-supplied value of these
// names, or one derived from a client value, is refused. The values the
// instructions set themselves (scope, right, owner, enabled, the system
// block) are bound from the context only, never from the input node.
#pragma once

#include <memory>

#include "script_engine/XMLInstrData.h"

// The base of KInsert, KUpdate and KDelete.
class TKDataInstruction : public TDataInstruction {
 public:
  const WideString& DataRoot() const { return FDataRoot; }
  const WideString& IdProperty() const { return FIdProperty; }
  // "FRAGMENTS" when the element has no Fields/Field element (KInsert, KUpdate).
  const WideString& DataKind() const { return FDataKind; }

 protected:
  explicit TKDataInstruction(std::u16string_view ClassName) : TDataInstruction(ClassName) {}

  // The properties and the selections Fields/Field and Fragments.
  void ReadKProperties(IXMLCursor* Element);
  // Declares the XML parameter K_SYSTEM with the named fields.
  void AddSystemParam(std::initializer_list<std::u16string_view> FieldNames, const WideString& UpdateMode,
                      const WideString& Statement);
  // Declares the parameter of the data document (XML with the element's
  // fields, or XMLCURSOR for fragments).
  void AddDataRootParam(const WideString& UpdateMode, const WideString& Statement);
  // A document (Stored parsed, else new) changed by the element's
  // fragments and attached to the context under DataRoot.
  void AttachFragmentsDocument(const WideString& Stored, IXMLContext* Context, IXMLCursor* Input, IXMLCursor* Output);
  // BeforeInternalInstruction (its skip ends the run, nothing written), the
  // children, AfterInternalInstruction; then the parameters are bound, the
  // extra data added and the statement executed.
  void RunChildrenAndWrite(IXMLContext* Context, IXMLCursor* Input, IXMLCursor* Output);
  // The names of the context value N + "_ExtraData" added to the data document.
  void AddExtraData(IXMLContext* Context, IXMLCursor* Input);
  // A property with its variables expanded against the request, with the
  // client mark of what it took in.
  gram::TExpansion Expand(const WideString& Text, IXMLContext* Context);

  TComPtr<IXMLCursor> FFields;
  TComPtr<IXMLCursor> FFragments;
  WideString FDataRoot;
  WideString FIdProperty;
  WideString FKKND_ID1, FKKND_ID2, FKKND_ID3, FK_NAME_, FK_VALUE_, FK_STATUS;
  WideString FDataKind;

 private:
  TComPtr<IXMLCursor> FSystemFields;  // the document behind the K_SYSTEM fields
};

// <KInsert>: a new object.
class TKInsert : public TKDataInstruction {
 public:
  static constexpr std::u16string_view ClassName = u"TKInsert";
  TKInsert() : TKDataInstruction(ClassName) {}
  void PrepareFromDOMElement(IXMLCursor* Element) override;

 protected:
  void DoProcess(IXMLContext* Context, IXMLCursor* Input, IXMLCursor* Output) override;
};

// <KUpdate>: changes the object whose id K_ID gives; KKND_ID1 stays.
class TKUpdate : public TKDataInstruction {
 public:
  static constexpr std::u16string_view ClassName = u"TKUpdate";
  TKUpdate() : TKDataInstruction(ClassName) {}
  void PrepareFromDOMElement(IXMLCursor* Element) override;

 protected:
  void DoProcess(IXMLContext* Context, IXMLCursor* Input, IXMLCursor* Output) override;
};

// <KDelete>: disables the object whose id K_ID gives and every link from or to it.
class TKDelete : public TKDataInstruction {
 public:
  static constexpr std::u16string_view ClassName = u"TKDelete";
  TKDelete();
  ~TKDelete() override;
  void PrepareFromDOMElement(IXMLCursor* Element) override;
  TDacQuery* LinksFromQuery() const { return FLinksFrom.get(); }
  TDacQuery* LinksToQuery() const { return FLinksTo.get(); }

 protected:
  void DoProcess(IXMLContext* Context, IXMLCursor* Input, IXMLCursor* Output) override;

 private:
  std::unique_ptr<TDacQuery> FLinksFrom;  // "DeleteK2_1"
  std::unique_ptr<TDacQuery> FLinksTo;
};

// <K2Insert>: a new link from object K_ID1 to object K_ID2.
class TK2Insert : public TDataInstruction {
 public:
  static constexpr std::u16string_view ClassName = u"TK2Insert";
  TK2Insert() : TDataInstruction(ClassName) {}
  void PrepareFromDOMElement(IXMLCursor* Element) override;

 protected:
  void DoProcess(IXMLContext* Context, IXMLCursor* Input, IXMLCursor* Output) override;

 private:
  WideString FK2_ID, FK_ID1, FK_ID2, FK2KND_ID, FK2_SORT, FK2_DATE, FK2_STARTING, FK2_ENDING;
};
