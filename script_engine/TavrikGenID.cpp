/*
 * Hands out new IDs from named counters and offers them to scripts and to the TGenID instruction.
 * IncValue picks the source: counters in memory, blocks of numbers reserved through BlockSource,
 * an XML file rewritten at each step, or a remote service over HTTP. DatabaseBlockSource supplies
 * the reservation for a table shared by several hosts. One generator serves the process;
 * generatorLock guards the pointer to it, while the generator's own Lock guards its counters,
 * blocks and file cursor. TGenID asks it for one value per configured field and puts the values
 * into the context.
 */
#include "script_engine/TavrikGenID.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <set>

#include "data_access/DacOwnConnection.h"
#include "foundation/Errors.h"
#include "foundation/Trace.h"
#include "foundation/XMLCursor.h"
#include "platform/com/ErrorInfo.h"
#include "platform/com/Guid.h"
#include "platform/com/TypeLib.h"
#include "platform/win/Escape.h"
#include "platform/win/Format.h"
#include "platform/win/Paths.h"
#include "script_engine/XMLGramSupport.h"

TAVRIK_DUAL_DECL(ITavrikGenerator, "TavrikGenID", TAVRIK_ITAVRIKGENERATOR)

namespace {

// GetIDsOfNames gives these numbers out and Invoke tests for them, so both must use the same
// constants.
constexpr TDispID kIncValueID = 1;
constexpr TDispID kGetNewIDID = 2;

// A whole number in decimal ("-12", "7"); the conversion error otherwise.
int64_t StrToInt64Strict(const WideString& text) {
  // A lone "-" leaves no digits and is refused, as are "+5", " 5" and "0x1F". Digits that exceed
  // 64 bits pass the loop and fail in TryStrToInt64W.
  size_t i = !text.empty() && text[0] == u'-' ? 1 : 0;
  bool digits = i < text.size();
  for (size_t k = i; k < text.size(); ++k) digits = digits && text[k] >= u'0' && text[k] <= u'9';
  int64_t value = 0;
  if (!digits || !TryStrToInt64W(text, value))
    throw EConvertError(Format(u"'%s' is not a valid integer value", {text}));
  return value;
}

bool IsDecimalInteger(const WideString& text) {
  try {
    StrToInt64Strict(text);
    return true;
  } catch (const EConvertError&) {
    return false;
  }
}

// URLFormat with its first two "%s" replaced; nothing else of the text is
// read as a directive.
WideString FillUrl(const WideString& format, const WideString& name, const WideString& increment) {
  // With name A and increment 5, "?n=%s&i=%s" becomes "?n=A&i=5". Both values are escaped, so a
  // "&" in a name cannot start another parameter. Inserted text is not scanned again, and a third
  // "%s" is copied as it stands.
  WideString out;
  const WideString* parts[] = {&name, &increment};
  int used = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    if (used < 2 && format[i] == u'%' && i + 1 < format.size() && (format[i + 1] == u's' || format[i + 1] == u'S')) {
      out += EscapeUrlComponent(*parts[used++]);
      ++i;
    } else {
      out += format[i];
    }
  }
  return out;
}

std::mutex generatorLock;
// A static inside a function is created on first use, so the order in which source files are
// initialised does not matter.
TComPtr<TTavrikGenerator>& ProcessGenerator() {
  static TComPtr<TTavrikGenerator> generator;
  return generator;
}

// The type description scripts see (both members are methods).
const ITypeInfo* GeneratorTypeInfo() {
  // Built once, on the first request, and kept for the life of the process, so the pointer
  // returned below stays valid for callers.
  static const TTypeLib lib = [] {
    TTypeLib l;
    TTypeLib::Parse(TypeLibToXml("TavrikGenID", {&ITavrikGenerator::InterfaceDecl()}), u"TavrikGenID", l);
    return l;
  }();
  return lib.FindTypeInfo(ITavrikGenerator::IID);
}

}  // namespace

WideString NewGUIDText() {
  TGUID g;
  uint8_t bytes[16];
  size_t got = 0;
  // getrandom can deliver fewer bytes than asked for or be interrupted by a signal, so the loop
  // goes on until all 16 are there.
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw EOSError(Utf8ToWide(std::string("getrandom failed: ") + std::strerror(errno)));
    }
    got += size_t(n);
  }
  g.D1 = uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
  g.D2 = uint16_t(bytes[4] << 8 | bytes[5]);
  // The mask keeps 12 random bits and sets the top four to the version: 0xABCD becomes 0x4BCD.
  g.D3 = uint16_t(((bytes[6] << 8 | bytes[7]) & 0x0FFF) | 0x4000);  // version 4
  for (int i = 0; i < 8; ++i) g.D4[i] = bytes[8 + i];
  // The top two bits become 10, so 0xFF turns into 0xBF.
  g.D4[0] = uint8_t((g.D4[0] & 0x3F) | 0x80);  // the usual variant
  return GUIDToString(g);
}

TComPtr<TTavrikGenerator> GetTavrikGenerator() {
  std::lock_guard<std::mutex> lock(generatorLock);
  // The caller gets a counted reference of its own, so a generator replaced meanwhile lives on
  // until that caller is done.
  return ProcessGenerator();
}

void SetTavrikGenerator(TTavrikGenerator* generator) {
  std::lock_guard<std::mutex> lock(generatorLock);
  // Null takes the generator away; TGenID::DoProcess then throws.
  ProcessGenerator() = generator;
}

// ---- TTavrikGenerator ------------------------------------------------------------------

void TTavrikGenerator::LoadGeneratorFile(const WideString& fileName) {
  // Loaded into a local cursor and without the lock: a file that cannot be read leaves the old
  // generators in use, and other threads do not wait for the parsing. Name and cursor then change
  // together.
  TComPtr<IXMLCursor> cursor(new TXMLCursor());
  cursor->Load(fileName);
  TLock lock(Lock);
  FileName = fileName;
  GeneratorsCursor = cursor;
}

// The order of the tests sets the priority: memory, then blocks, then the file, then the remote
// service. A disabled generator or one without a source returns an empty text, not an error.
WideString TTavrikGenerator::IncValue(const WideString& Name, const WideString& Increment) {
  if (!Enabled) return WideString();
  // An unknown counter or an increment of zero gives an empty text. The sum is formed unsigned,
  // where wrapping is defined: 2147483647 plus 1 gives -2147483648.
  if (InMemory) {
    int64_t n = StrToInt64Strict(Increment);
    if (n == 0) return WideString();
    TLock lock(Lock);
    int index = Counters.IndexOf(Name);
    if (index < 0) return WideString();
    // A 32-bit counter, wrapping as it always did.
    int32_t counter = int32_t(uint32_t(Counters.GetItemValue(index)) + uint32_t(n));
    Counters.SetItemValue(index, counter);
    if (Owner) Owner->Changed = true;
    return IntToStrW(counter);
  }
  // BlockIncValue takes Lock itself, while FileIncValue expects its caller to hold it. A purely
  // remote call runs without the lock.
  if (BlockSource) return BlockIncValue(Name, Increment);
  if (FileName.empty() && URLFormat.empty()) return WideString();
  if (FileName.empty()) return RemoteIncValue(Name, Increment);
  TLock lock(Lock);
  return FileIncValue(Name, Increment);
}

WideString TTavrikGenerator::FileIncValue(const WideString& Name, const WideString& Increment) {
  if (!GeneratorsCursor)
    throw Exception(u"FGeneratorsCursor is nil. Invalid initialization. Reset Web server and retry.");
  // The generator whose Name is exactly the name asked for (compared here,
  // never pasted into the XPath text).
  TComPtr<IXMLCursor> generator;
  for (TComPtr<IXMLCursor> all = GeneratorsCursor->Select(u"/Generators/Generator"); !all->GetEOF(); all->Next()) {
    if (all->GetValue(u"Name") == Name) {
      // Gives the generator a cursor of its own, independent of the loop's.
      generator = all->Select(u".");
      break;
    }
  }
  // A name that the file does not list is passed on to the remote service, if one is set.
  if (!generator) return RemoteIncValue(Name, Increment);
  if (generator->GetValue(u"Kind") == u"GUID") return NewGUIDText();
  WideString value = generator->GetValue(u"Current");
  int64_t n = StrToInt64Strict(Increment);
  // A zero increment reads the current value without changing or saving anything.
  if (n == 0) return value;
  int64_t current = StrToInt64Strict(value);
  int64_t next = 0;
  // Signed overflow is undefined in C++, so the sum is checked: 9223372036854775807 plus 1 throws
  // and leaves the counter as it was.
  if (__builtin_add_overflow(current, n, &next))
    throw Exception(Format(u"IncValue - Generator %s would pass the largest number", {Name}));
  WideString previous = value;
  value = IntToStrW(next);
  // The new value is stored and saved before it is returned: with Current 41 and increment 1, the
  // file holds 42 before the caller gets 42.
  generator->SetValue(u"Current", value);
  try {
    SaveGeneratorFile();
  } catch (const std::exception& e) {
    // A value whose save failed is never handed out: after a restart the
    // file would give it again. The counter stays as the file has it.
    generator->SetValue(u"Current", previous);
    WideString message =
        dynamic_cast<const Exception*>(&e) ? static_cast<const Exception&>(e).Message() : Utf8ToWide(e.what());
    WideString text = u"IncValue - Cannot save generator file " + FileName + u" - " + message;
    TraceError(LogSettings, nullptr, ClassName, text);
    throw EInOutError(text);
  }
  return value;
}

// Returns the last number of the run it reserves. With Step 100 and a table value of 0, the first
// call for 1 reserves 1 to 100 and returns 1; a following call for 3 takes 2 to 4 and returns 4.
WideString TTavrikGenerator::BlockIncValue(const WideString& Name, const WideString& Increment) {
  const int64_t n = StrToInt64Strict(Increment);
  if (n < 0) throw Exception(u"IncValue - A generator of the database never goes back: increment " + Increment);
  // Held during the reservation as well, so two threads cannot both find the block too short and
  // each fetch a new one.
  TLock lock(Lock);
  TBlock& block = FBlocks[Name];
  if (n == 0) return block.Last < 0 ? WideString() : IntToStrW(block.Next - 1);  // the last one handed out here
  // The values of one call are consecutive: a block too short for them is
  // left, and a new one holds them all.
  if (block.Last - block.Next + 1 < n) {
    // A call for more than Step gets a block of its own size: Step 100 and n 250 reserve 250. What
    // was left of the old block is not used, so gaps can appear.
    const int64_t count = std::max(Step, n);
    const int64_t last = BlockSource(Name, count);
    // Set after BlockSource has returned, so a failed reservation leaves the old block usable. A
    // result of 150 for a count of 50 means 101 to 150.
    block.Next = last - count + 1;
    block.Last = last;
  }
  block.Next += n;
  return IntToStrW(block.Next - 1);
}

TGeneratorBlockSource DatabaseBlockSource(std::shared_ptr<TDacOwnConnection> Connection) {
  // Hosts that start together may both make it: PostgreSQL then fails one
  // of them, which finds the table there the second time.
  auto create = [&] {
    Connection->Exec(
        u"CREATE TABLE IF NOT EXISTS Tavrik_Generators (Name VARCHAR(200) NOT NULL PRIMARY KEY, "
        u"LastValue BIGINT NOT NULL)");
  };
  try {
    create();
  } catch (const Exception&) {
    create();
  }
  // Shared, so copies of the returned function use the same set. It has no lock of its own;
  // BlockIncValue calls the function with Lock held.
  auto made = std::make_shared<std::set<WideString>>();  // the names whose row is known to be there
  return [Connection, made](const WideString& Name, int64_t Count) -> int64_t {
    // The row is made (committed) first, so that the update below always
    // finds it and the value read after it is this reservation's own. Two
    // hosts that make one name's row at once: one of them fails on the key
    // and finds the row there.
    if (!made->count(Name)) {
      const TDacOwnConnection::TValues name{{u"Name", Name}};
      // A failure here is dropped on purpose: if the row is still not there, the SELECT after the
      // update finds nothing and throws.
      try {
        Connection->Transaction([&] {
          if (Connection->Rows(u"SELECT LastValue FROM Tavrik_Generators WHERE Name = :Name", name).empty())
            Connection->Exec(u"INSERT INTO Tavrik_Generators (Name, LastValue) VALUES (:Name, 0)", name);
        });
      } catch (const Exception&) {}
    }
    int64_t last = 0;
    auto work = [&] {
      Connection->Transaction([&] {
        // The update comes before the read, because it locks the row until the commit and no other
        // host can change the value in between. With LastValue 100 and Count 50, the read gives
        // 150.
        Connection->Exec(u"UPDATE Tavrik_Generators SET LastValue = LastValue + :Count WHERE Name = :Name",
                         {{u"Name", Name}, {u"Count", IntToStrW(Count)}});
        TDacOwnConnection::TRows rows =
            Connection->Rows(u"SELECT LastValue FROM Tavrik_Generators WHERE Name = :Name", {{u"Name", Name}});
        // An update that matches no row raises no error, so a missing row is noticed only here.
        if (rows.empty()) throw Exception(u"The table Tavrik_Generators has no row " + Name);
        last = StrToInt64Strict(rows[0][0]);
      });
    };
    AddFailureContext(work, [&] { ReRaiseCurrentWithContext(u"IncValue - Cannot reserve IDs of the generator " + Name); });
    // Recorded after a successful reservation; until then the next call tries to make the row
    // again.
    made->insert(Name);
    return last;
  };
}

// Written beside the file first and then renamed over it, so a reader never
// sees half a file and a failed write leaves the old one.
void TTavrikGenerator::SaveGeneratorFile() {
  // In the same folder, so the rename stays within one file system and replaces the file in one
  // step.
  WideString temporary = FileName + u".tmp";
  GeneratorsCursor->Save(temporary);
  if (!win::FileExists(temporary)) throw EInOutError(u"Cannot write " + temporary);
  if (!win::MoveFile(temporary, FileName, true)) {
    win::DeleteFile(temporary);
    throw EInOutError(u"Cannot replace " + FileName);
  }
}

WideString TTavrikGenerator::RemoteIncValue(const WideString& Name, const WideString& Increment) {
  if (URLFormat.empty()) return WideString();
  WideString url = FillUrl(URLFormat, Name, Increment);
  // The filled address is tested, not the format, because a format may start with "%s" and take
  // its scheme from the name.
  if (!SameTextW(CopyW(url, 1, 7), u"http://") && !SameTextW(CopyW(url, 1, 8), u"https://"))
    throw Exception(u"IncValue - The remote generator address must use http or https: " + url);
  if (!HttpGet) throw Exception(u"IncValue - No HTTP client for the remote generator");
  WideString reply = HttpGet(url);
  WideString value = TrimW(reply);
  // Blanks and line ends around the number are allowed: " 42\r\n" gives "42". The value -1 counts
  // as a failure, while other negative numbers pass. The message carries the reply untrimmed.
  if (!IsDecimalInteger(value) || value == u"-1") throw Exception(u"IncValue returned invalid result\r\n" + reply);
  return value;
}

HRESULT TTavrikGenerator::GetTypeInfoCount(int32_t* count) {
  if (!count) return E_POINTER;
  *count = GeneratorTypeInfo() ? 1 : 0;
  return S_OK;
}

HRESULT TTavrikGenerator::GetTypeInfo(int32_t index, const ITypeInfo** info) {
  if (!info) return E_POINTER;
  *info = index == 0 ? GeneratorTypeInfo() : nullptr;
  return *info ? S_OK : DISP_E_BADINDEX;
}

HRESULT TTavrikGenerator::GetIDsOfNames(const WideString* names, int32_t count, TDispID* ids) {
  if (count <= 0) return S_OK;
  if (!names || !ids) return E_POINTER;
  // The first name is the method; further names would be named arguments, which are not supported.
  // With more than one name the call fails, although ids[0] is still filled in. Letter case is
  // ignored.
  ids[0] = SameTextW(names[0], u"IncValue")   ? kIncValueID
           : SameTextW(names[0], u"GetNewID") ? kGetNewIDID
                                              : DISPID_UNKNOWN;
  for (int32_t i = 1; i < count; ++i) ids[i] = DISPID_UNKNOWN;
  return ids[0] == DISPID_UNKNOWN || count > 1 ? DISP_E_UNKNOWNNAME : S_OK;
}

HRESULT TTavrikGenerator::Invoke(TDispID id, uint16_t flags, Variant* args, int32_t argCount, Variant* result,
                                 TExcepInfo* excepInfo, int32_t* /*argErr*/) {
  // Both flags are accepted, since script engines may call a method with the property flag set.
  if (!(flags & (DISPATCH_METHOD | DISPATCH_PROPERTYGET))) return DISP_E_MEMBERNOTFOUND;
  if (id != kIncValueID && id != kGetNewIDID) return DISP_E_MEMBERNOTFOUND;
  if (argCount != (id == kIncValueID ? 2 : 1)) return DISP_E_BADPARAMCOUNT;
  if (!args) return E_POINTER;
  // Exceptions must not cross the dispatch interface, so they become DISP_E_EXCEPTION with the
  // text in excepInfo. Exception is caught before std::exception, its base, or its own message and
  // the source name would be lost.
  try {
    // The arguments stand in call order, name first, not reversed as in the DISPPARAMS of COM.
    WideString name = VarToStr(args[0]);
    WideString value = id == kIncValueID ? IncValue(name, VarToStr(args[1])) : GetNewID(name);
    if (result) *result = value;
    return S_OK;
  } catch (const Exception& e) {
    if (excepInfo) {
      excepInfo->SCode = E_UNEXPECTED;
      excepInfo->Source = WideString(ClassName);
      excepInfo->Description = e.Message();
    }
    return DISP_E_EXCEPTION;
  } catch (const std::exception& e) {
    if (excepInfo) {
      excepInfo->SCode = E_UNEXPECTED;
      excepInfo->Description = Utf8ToWide(e.what());
    }
    return DISP_E_EXCEPTION;
  }
}

// ---- TGenID -----------------------------------------------------------------------------

void TGenID::PrepareFromDOMElement(IXMLCursor* Element) {
  AddFailureContext(
      [&] {
        TXMLInstruction::PrepareFromDOMElement(Element);
        ReadFieldsFromDOMElement(Element);
      },
      [&] { gram::LogError(CurrentRequest().get(), u"TGenID.PrepareFromDOMElement - Name=" + FName); });
}

void TGenID::ReadFieldsFromDOMElement(IXMLCursor* Element) {
  AddFailureContext(
      [&] {
        // Emptied first, so preparing the same instruction again does not add its fields twice.
        FNames.Clear();
        FGenerators.Clear();
        for (TComPtr<IXMLCursor> field = Element->Select(u"Fields/Field"); !field->GetEOF(); field->Next()) {
          TComPtr<IXMLCursor> one = field->Select(u".");
          WideString name = GetElementValue(one.get(), u"Name");
          WideString generator = GetElementValue(one.get(), u"Generator");
          // FNames keeps the order in which DoProcess fills the fields; FGenerators gives the
          // generator for a field name.
          FNames.Add(name);
          FGenerators.SetValue(name, generator);
        }
      },
      [&] { gram::LogError(CurrentRequest().get(), u"TGenID.ReadFieldsFromDOMElement - Name=" + FName); });
}

void TGenID::DoProcess(IXMLContext* Context, IXMLCursor* Input, IXMLCursor* Output) {
  for (int i = 0; i < FNames.Count(); ++i) {
    ++GetProcessStats()->Fetches;
    // Fetched anew for each field, and the reference keeps the generator alive during the call
    // even if another thread replaces it.
    TComPtr<TTavrikGenerator> generator = GetTavrikGenerator();
    if (!generator) throw Exception(u"TGenID - The ID generator has not been created");
    // Through the dual interface: a failure status becomes EOleException with its message.
    TComPtr<ITavrikGenerator> intf(static_cast<ITavrikGenerator*>(generator.get()));
    WideString value = intf->GetNewID(FGenerators.GetValue(FNames[i]));
    Context->Set_Values(FNames[i], value);
  }
  // Runs last, so the base class's processing already finds the new IDs in Context.
  TXMLInstruction::DoProcess(Context, Input, Output);
}
