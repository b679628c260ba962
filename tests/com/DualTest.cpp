// The dual calling convention, late binding and the type libraries, on a
// small context map written the way the framework's objects are.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "platform/com/AutoObject.h"
#include "platform/com/StdXML.h"
#include "platform/win/Format.h"

namespace {

class TTestMap : public TAutoIntfObject<DualImpl<IXMLContext>, IXMLContext2> {
 public:
  TTestMap() : TAutoIntfObject(GetStdXMLTypeLib(), IXMLContext::IID) {}

  // IXMLContext
  void Assign(IXMLContext* Source) override {
    Clear();
    Merge(Source);
  }
  void Merge(IXMLContext* Source) override {
    for (int i = 0; Source && i < Source->GetCount(); ++i) SetValue(Source->GetName(i), Source->GetValueByIndex(i));
  }
  void Clear() override {
    names_.clear();
    values_.clear();
  }
  TComPtr<IXMLContext> Clone() override { throw EConvertError(u"TTestMap.Clone - not here.\r\n"); }
  WideString GetName(int32_t Index) override { return names_.at(Check(Index)); }
  int64_t GetSelf() override { return int64_t(reinterpret_cast<intptr_t>(this)); }
  WideString GetValue(const WideString& Name) override {
    int i = IndexOf(Name);
    return i < 0 ? WideString() : values_[i];
  }
  WideString GetValueByIndex(int32_t Index) override { return values_.at(Check(Index)); }
  WideString GetXML(const WideString& /*RootName*/) override { throw EOleSysError(u"Gone", HResultOf(0x80070002)); }
  int32_t IndexOf(const WideString& Name) override {
    for (size_t i = 0; i < names_.size(); ++i)
      if (SameTextW(names_[i], Name)) return int32_t(i);
    return -1;
  }
  void SetValue(const WideString& Name, const WideString& Value) override {
    int i = IndexOf(Name);
    if (i >= 0) {
      values_[i] = Value;
      return;
    }
    names_.push_back(Name);
    values_.push_back(Value);
  }
  WideString GetCommaText() override { return {}; }
  void SetCommaText(const WideString&) override { throw EOleSysError(u"positive", 5); }
  int32_t GetCount() override { return int32_t(names_.size()); }
  WideString GetText() override { throw std::runtime_error("plain C++ failure"); }
  void SetText(const WideString&) override { throw EConvertError(u"..."); }
  WideString Get_Values(const WideString& Name) override { return GetValue(Name); }
  void Set_Values(const WideString& Name, const WideString& Value) override { SetValue(Name, Value); }
  TComPtr<IXMLCursor> GetCursor(const WideString&) override { return nullptr; }
  void SetCursor(const WideString&, IXMLCursor*) override {}

  // IXMLContext2
  intptr_t GetTag(const WideString& Name) override {
    if (Name.empty()) throw EConvertError(u"TTestMap.GetTag - empty name.");
    return 7;
  }
  intptr_t GetTagByIndex(int32_t) override { return 0; }
  TComPtr<IUnknown> GetObject(const WideString&) override { return nullptr; }
  TComPtr<IUnknown> GetObjectByIndex(int32_t) override { return nullptr; }
  void SetTag(const WideString&, intptr_t) override {}
  void SetObject(const WideString&, IUnknown*) override {}
  void SetTagByIndex(int32_t, intptr_t) override {}
  void SetValueByIndex(int32_t, const WideString&) override {}
  void SetValueAndObject(const WideString&, const WideString&, IUnknown*) override {}
  void SetValueAndTag(const WideString&, const WideString&, intptr_t) override {}

  static inline std::atomic<int> live{0};
  TTestMap(int) : TTestMap() {}
  ~TTestMap() override { --live; }
  void* operator new(size_t n) {
    ++live;
    return ::operator new(n);
  }
  void operator delete(void* p) { ::operator delete(p); }

 private:
  size_t Check(int32_t index) {
    if (index < 0 || index >= int32_t(names_.size()))
      throw EListError(Format(u"List index out of bounds (%d)", {index}));
    return size_t(index);
  }
  std::vector<WideString> names_, values_;
};

TComPtr<IXMLContext> NewMap() { return TComPtr<IXMLContext>(new TTestMap()); }

TEST(Dual, ExceptionCrossesAsOleExceptionWithItsMessage) {
  TComPtr<IXMLContext> ctx = NewMap();
  try {
    ctx->Clone();
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.ClassName(), "EOleException");
    EXPECT_EQ(e.Message(), u"TTestMap.Clone - not here");  // full stop and CR LF removed
    EXPECT_EQ(static_cast<const EOleSysError&>(e).ErrorCode, E_UNEXPECTED);
  }
  // The index error of a list keeps its message but not its class.
  try {
    ctx->GetName(3);
    FAIL();
  } catch (const EListError&) {
    FAIL() << "the class crossed the dual call";
  } catch (const EOleException& e) {
    EXPECT_EQ(e.Message(), u"List index out of bounds (3)");
  }
}

TEST(Dual, StatusOfTheFailure) {
  TComPtr<IXMLContext> ctx = NewMap();
  struct Case {
    std::function<void()> call;
    HRESULT code;
    const char16_t* message;
  };
  const Case cases[] = {
      // A negative OLE status is returned as it is.
      {[&] { ctx->GetXML(u"r"); }, HResultOf(0x80070002), u"Gone"},
      // A positive one is not a failure status: E_UNEXPECTED.
      {[&] { ctx->SetCommaText(u""); }, E_UNEXPECTED, u"positive"},
      {[&] { ctx->GetText(); }, E_UNEXPECTED, u"plain C++ failure"},
      // Nothing left after trimming: the platform's message for the status.
      {[&] { ctx->SetText(u""); }, E_UNEXPECTED, u"Catastrophic failure"},
  };
  for (const Case& c : cases) {
    try {
      c.call();
      ADD_FAILURE();
    } catch (const EOleException& e) {
      EXPECT_EQ(e.ErrorCode, c.code);
      EXPECT_EQ(e.Message(), c.message);
    }
  }
  // The raw form returns the status and leaves the error info for the caller.
  TDualResult<WideString> r;
  EXPECT_EQ(ctx->raw_GetXML(u"r", &r), HResultOf(0x80070002));
  TErrorInfo info;
  ASSERT_TRUE(GetErrorInfo(info));
  EXPECT_EQ(info.IID, IXMLContext::IID);
  EXPECT_EQ(info.Description, u"Gone");
  EXPECT_FALSE(GetErrorInfo(info));
}

TEST(Dual, PlainExtensionLetsTheExceptionPass) {
  TComPtr<IXMLContext> ctx = NewMap();
  TComPtr<IXMLContext2> ctx2 = ctx.As<IXMLContext2>();
  ASSERT_TRUE(ctx2);
  EXPECT_THROW(ctx2->GetTag(u""), EConvertError);
  try {
    ctx2->GetTag(u"");
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message(), u"TTestMap.GetTag - empty name.");
  }
  // Dual methods reached through the extension still follow the convention.
  EXPECT_THROW(ctx2->Clone(), EOleException);
}

TEST(Dual, CallsAndInterfaceTable) {
  int before = TTestMap::live;
  {
    TComPtr<IXMLContext> ctx = NewMap();
    ctx->SetValue(u"Name", u"x");
    EXPECT_EQ(ctx->GetValue(u"NAME"), u"x");
    TComPtr<IXMLContext> other = NewMap();
    other->Assign(ctx.get());
    EXPECT_EQ(other->GetValueByIndex(0), u"x");
    EXPECT_TRUE(ctx.As<IDispatch>());
    EXPECT_TRUE(ctx.As<IUnknown>());
    EXPECT_FALSE(ctx.As<IXMLCursor>());
    EXPECT_FALSE(ctx.As<IXMLContext3>());
    // Every interface comes back as a pointer of its own type.
    IXMLContext* viaQuery = nullptr;
    ASSERT_EQ(ctx->QueryInterface(&viaQuery), S_OK);
    EXPECT_EQ(viaQuery, ctx.get());
    viaQuery->Release();
    IDispatch* dispQuery = nullptr;
    ASSERT_EQ(ctx->QueryInterface(&dispQuery), S_OK);
    EXPECT_EQ(dispQuery, static_cast<IDispatch*>(ctx.get()));
    dispQuery->Release();
    // One identity whichever interface the object is reached through.
    EXPECT_EQ(ctx.As<IUnknown>().get(), ctx.As<IXMLContext2>().As<IUnknown>().get());
  }
  EXPECT_EQ(TTestMap::live, before);
}

TEST(LateBinding, CallsByNameWithArgumentConversion) {
  TComPtr<IXMLContext> ctx = NewMap();
  IDispatch* disp = ctx.As<IDispatch>().get();
  DispCall(disp, u"setvalue", {u"a", 12});  // the number becomes text
  EXPECT_EQ(ctx->GetValue(u"A"), u"12");
  EXPECT_EQ(DispCall(disp, u"GETVALUE", {u"a"}).ToString(), u"12");
  EXPECT_EQ(DispCall(disp, u"GetName", {u"0"}).ToString(), u"a");  // text to an index
  EXPECT_EQ(DispCall(disp, u"GetCount").ToInteger(), 1);
  EXPECT_EQ(DispCall(disp, u"IndexOf", {u"zz"}).Type(), varInteger);
  DispPut(disp, u"Values", u"b", {u"B"});
  EXPECT_EQ(DispGet(disp, u"values", {u"b"}).ToString(), u"b");
  // Interfaces travel as dispatch values.
  TComPtr<IXMLContext> other = NewMap();
  DispCall(other.As<IDispatch>().get(), u"Assign", {Variant(disp)});
  EXPECT_EQ(other->GetCount(), 2);
  EXPECT_TRUE(DispCall(disp, u"GetCursor", {u"x"}).ToDispatch() == nullptr);
}

TEST(LateBinding, Failures) {
  TComPtr<IXMLContext> ctx = NewMap();
  IDispatch* disp = ctx.As<IDispatch>().get();
  try {
    DispCall(disp, u"NoSuch");
    FAIL();
  } catch (const EOleError& e) {
    EXPECT_EQ(e.Message(), u"Method 'NoSuch' not supported by automation object");
  }
  try {
    DispCall(disp, u"GetName", {u"abc"});
    FAIL();
  } catch (const EOleSysError& e) {
    EXPECT_EQ(e.ErrorCode, DISP_E_TYPEMISMATCH);
  }
  try {
    DispCall(disp, u"GetValue");
    FAIL();
  } catch (const EOleSysError& e) {
    EXPECT_EQ(e.ErrorCode, DISP_E_BADPARAMCOUNT);
  }
  // A property has no method form for a put-only call.
  EXPECT_THROW(DispatchInvoke(disp, u"GetValue", DISPATCH_PROPERTYPUT, {u"a", u"b"}), EOleSysError);
  // An exception inside the method arrives with its message.
  try {
    DispCall(disp, u"Clone");
    FAIL();
  } catch (const EOleException& e) {
    EXPECT_EQ(e.Message(), u"TTestMap.Clone - not here");
  }
  int32_t count = 0;
  EXPECT_EQ(disp->GetTypeInfoCount(&count), S_OK);
  EXPECT_EQ(count, 1);
  const ITypeInfo* info = nullptr;
  ASSERT_EQ(disp->GetTypeInfo(0, &info), S_OK);
  EXPECT_EQ(info->Name(), u"IXMLContext");
}

// The framework's interfaces: GUID, parent, unit, kind and own slot count.
TEST(TypeLib, DeclarationsMatchTheInterfaceTable) {
  struct Case {
    const TInterfaceDecl& decl;
    const char16_t* guid;
    const char* parent;
    const char* unit;
    bool dual;
    int slots;
  };
  const Case cases[] = {
      {IXMLContext::InterfaceDecl(), u"{18537E02-2B5A-11D5-88C0-0060087D03E0}", "IDispatch", "StdXML_TLB", true, 20},
      {IXMLCursor::InterfaceDecl(), u"{18537E03-2B5A-11D5-88C0-0060087D03E0}", "IDispatch", "StdXML_TLB", true, 32},
      {IXSLProc::InterfaceDecl(), u"{18537E04-2B5A-11D5-88C0-0060087D03E0}", "IDispatch", "StdXML_TLB", true, 4},
      {IXMLRequest::InterfaceDecl(), u"{18537E07-2B5A-11D5-88C0-0060087D03E0}", "IDispatch", "StdXML_TLB", true, 35},
      {IXMLCollection::InterfaceDecl(), u"{18537E08-2B5A-11D5-88C0-0060087D03E0}", "IDispatch", "StdXML_TLB", true, 28},
      {IXMLService::InterfaceDecl(), u"{18537E0B-2B5A-11D5-88C0-0060087D03E0}", "IDispatch", "StdXML_TLB", true, 7},
      {IXMLGram::InterfaceDecl(), u"{18537E0C-2B5A-11D5-88C0-0060087D03E0}", "IDispatch", "StdXML_TLB", true, 9},
      {IXMLInstruction::InterfaceDecl(), u"{18537E0D-2B5A-11D5-88C0-0060087D03E0}", "IDispatch", "StdXML_TLB", true, 8},
      {ISoapOperation::InterfaceDecl(), u"{A7F39C60-5F85-11D5-88CF-0060087D03E0}", "IDispatch", "StdXML_TLB", true, 37},
      {IXMLContext2::InterfaceDecl(), u"{1FBF2D9C-F88C-4AF7-9935-1F02AEF02CA4}", "IXMLContext", "StdTavrik", false, 10},
      {IXMLContext3::InterfaceDecl(), u"{A1B19C95-04BA-4DC7-B68A-B64ECEE6CED5}", "IXMLContext2", "StdTavrik", false, 4},
      {IXMLRequest2::InterfaceDecl(), u"{4202FC25-C5A6-4876-A669-D1C3011B6884}", "IXMLRequest", "StdTavrik", false, 72},
      {IXMLCollection2::InterfaceDecl(), u"{5B326E51-4EB3-11D5-88CE-0060087D03E0}", "IXMLCollection", "StdTavrik",
       false, 45},
      {IXMLGram2::InterfaceDecl(), u"{5B326E52-4EB3-11D5-88CE-0060087D03E0}", "IXMLGram", "StdTavrik", false, 14},
      {IDispatchAdapter::InterfaceDecl(), u"{7648EB37-4CFA-11D5-88CD-0060087D03E0}", "IUnknown", "StdTavrik", false, 4},
      {IDacDatabase::InterfaceDecl(), u"{22C1B807-8E17-11D3-B903-0080AD98A915}", "IDispatch", "DAC_TLB", true, 13},
      {IDacQuery::InterfaceDecl(), u"{22C1B809-8E17-11D3-B903-0080AD98A915}", "IDispatch", "DAC_TLB", true, 30},
      {IXMLCOMApp::InterfaceDecl(), u"{276BBE89-6FA0-40DD-BAB4-54940E55CBC9}", "IUnknown", "XMLCOMApp_TLB", false, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GUIDToString(c.decl.IID), c.guid) << c.decl.Name;
    EXPECT_EQ(c.decl.ParentName, c.parent) << c.decl.Name;
    EXPECT_EQ(c.decl.Unit, c.unit) << c.decl.Name;
    EXPECT_EQ(c.decl.Dual, c.dual) << c.decl.Name;
    EXPECT_EQ(c.decl.OwnSlots(), c.slots) << c.decl.Name;
    EXPECT_EQ(FindInterfaceDecl(c.decl.IID), &c.decl);
  }
  EXPECT_EQ(IXMLContext3::InterfaceDecl().FirstSlot(), 7 + 20 + 10);
  EXPECT_EQ(IXMLRequest2::InterfaceDecl().FirstSlot(), 7 + 35);
  EXPECT_EQ(IXMLCOMApp::InterfaceDecl().FirstSlot(), 3);
  EXPECT_EQ(StdXMLInterfaceDecls().size() + DacInterfaceDecls().size(), std::size(cases));
  // Script names: properties from Get_/Set_, and the C macro escape.
  const auto& soap = ISoapOperation::InterfaceDecl().Methods;
  EXPECT_EQ(soap[1].Name, "EOF");
  const auto& ctx = IXMLContext::InterfaceDecl().Methods;
  EXPECT_EQ(ctx[16].Name, "Values");
  EXPECT_EQ(ctx[16].Kind, TInvokeKind::PropertyGet);
  EXPECT_EQ(ctx[17].Kind, TInvokeKind::PropertyPut);
}

// The generated files describe exactly what the C++ declarations say.
TEST(TypeLib, GeneratedFilesMatchTheDeclarations) {
  struct Lib {
    TTypeLibPtr lib;
    const std::vector<const TInterfaceDecl*>& decls;
  };
  const Lib libs[] = {{GetStdXMLTypeLib(), StdXMLInterfaceDecls()}, {GetDacTypeLib(), DacInterfaceDecls()}};
  for (const Lib& l : libs) {
    ASSERT_TRUE(l.lib);
    EXPECT_EQ(l.lib->TypeInfos().size(), l.decls.size());
    for (const TInterfaceDecl* d : l.decls) {
      const ITypeInfo* t = l.lib->FindTypeInfo(d->IID);
      ASSERT_TRUE(t) << d->Name;
      EXPECT_EQ(U8(t->Name()), d->Name);
      EXPECT_EQ(U8(t->ParentName()), d->ParentName);
      EXPECT_EQ(t->IsDual(), d->Dual);
      EXPECT_EQ(t->FirstSlot(), d->FirstSlot()) << d->Name;
      ASSERT_EQ(t->Slots(), d->OwnSlots()) << d->Name;
      for (size_t i = 0; i < d->Methods.size(); ++i) {
        const TTypeMethod& m = t->Methods()[i];
        const TMethodDecl& md = d->Methods[i];
        EXPECT_EQ(U8(m.Name), md.Name);
        EXPECT_EQ(m.Kind, md.Kind) << md.CppName;
        EXPECT_EQ(m.Slot, d->FirstSlot() + int(i));
        EXPECT_EQ(m.ReturnType, md.ReturnType) << md.CppName;
        ASSERT_EQ(m.Params.size(), md.Params.size()) << md.CppName;
        for (size_t k = 0; k < m.Params.size(); ++k) {
          EXPECT_EQ(m.Params[k].Name, md.Params[k].Name);
          EXPECT_EQ(m.Params[k].Type, md.Params[k].Type);
          if (d->Dual) {
            EXPECT_NE(m.Params[k].Type, "native") << md.CppName;
          }
        }
        if (d->Dual) {
          EXPECT_TRUE(m.Invoker) << md.CppName;
          // Each name resolves to this member.
          EXPECT_EQ(t->FindMember(t->IDOfName(m.Name), uint16_t(m.Kind)), &m);
        }
      }
    }
  }
}

TEST(TypeLib, LoadedOncePerProcess) {
  std::vector<TTypeLibPtr> seen(8);
  std::vector<std::thread> threads;
  for (auto& s : seen) threads.emplace_back([&s] { s = GetStdXMLTypeLib(); });
  for (auto& t : threads) t.join();
  for (auto& s : seen) EXPECT_EQ(s.get(), seen[0].get());
  EXPECT_EQ(GetStdXMLTypeLib().get(), seen[0].get());
}

TEST(TypeLib, MissingFileNamesThePathTried) {
  try {
    LoadTypeLibBesideModule(u"Z:\\no\\such\\folder\\program", u"StdXML.tlb");
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.ClassName(), "Exception");
    EXPECT_EQ(e.Message(), u"Error loading type library/DLL. - StdXML.tlb");
  }
}

TEST(TypeLib, LibraryWithoutTheInterfaceRefusesTheObject) {
  TTypeLibPtr dac = GetDacTypeLib();
  struct TOnDac : TAutoIntfObject<DualImpl<IXSLProc>> {
    TOnDac(TTypeLibPtr lib) : TAutoIntfObject(lib, IXSLProc::IID) {}
    bool IsUpToDate() override { return true; }
    void Load(const WideString&) override {}
    WideString Process(IXMLCursor*) override { return {}; }
    void LoadXML(const WideString&) override {}
  };
  try {
    TComPtr<IXSLProc> p(new TOnDac(dac));
    FAIL();
  } catch (const EOleSysError& e) {
    EXPECT_EQ(e.ErrorCode, TYPE_E_ELEMENTNOTFOUND);
    EXPECT_EQ(e.Message(), u"Element not found.");
  }
}

TEST(TypeLib, MalformedTextIsRefused) {
  TTypeLib lib;
  for (const char* text :
       {"", "<TypeLibrary", "<Other/>",
        "<TypeLibrary><Interface Name=\"I\" GUID=\"{x}\" FirstSlot=\"7\" Slots=\"0\"/></TypeLibrary>",
        "<TypeLibrary><Interface Name=\"I\" GUID=\"{18537E02-2B5A-11D5-88C0-0060087D03E0}\" "
        "FirstSlot=\"7\" Slots=\"1\"/></TypeLibrary>"})
    EXPECT_FALSE(TTypeLib::Parse(text, u"x", lib)) << text;
  EXPECT_TRUE(TTypeLib::Parse("<?xml version=\"1.0\"?><!-- c --><TypeLibrary Name=\"A&amp;B\"/>", u"x", lib));
  EXPECT_EQ(lib.Name(), u"A&B");
}

}  // namespace
