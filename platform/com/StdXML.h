// The framework's automation interfaces (unit StdXML_TLB), their plain
// extension interfaces (unit StdTavrik) and the interface of outside COM
// applications (unit XMLCOMApp_TLB).
//
// Dual interfaces return a status from every method; callers use the
// generated wrappers, which raise EOleException with the message recorded
// by the failing method. Implementations derive from DualImpl<I> (see
// platform/com/Dual.h). Plain interfaces are ordinary virtual calls.
// "StdXML.tlb" is generated from these declarations.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/com/DAC.h"
#include "platform/com/Dual.h"

// C++ types of other subsystems that plain interfaces pass.
class TWideStrings;
// Only pointers to these classes cross the interfaces, so a forward declaration is enough and this
// header does not pull in the subsystems behind them. A source file that calls a member, converts
// such a pointer to a base class or deletes through it must include the full definition first.
// GetContentStream on IXMLRequest2 returns this C++ class, while SetContentStream on IXMLRequest
// takes an IUnknown pointer. Despite the names, the two are not a getter and setter of one type.
class TStream;
// IXMLRequest2 hands this out as a bare pointer through GetWebRequest, and the tables have no
// matching setter, so an implementation has to receive the object by some other route, such as its
// constructor. The pointer counts no reference: holding it does not keep anything alive.
class TWebRequest;
// This is reached through GetWebResponse on IXMLRequest2, under the same terms as the web request.
// Scripts, which see just the dual IXMLRequest, have to shape a response through that interface's
// own methods, such as SetContentType and SetCustomHeader, because a C++ class pointer is not an
// automation type.
class TWebResponse;
// IXMLRequest2::GetSelf returns the implementing object under this type, which gives C++ callers a
// way past the interface. IXMLContext also has a GetSelf, but as a dual method it returns an
// int64_t, since automation can carry an integer and not a C++ pointer. Keep the interface pointer
// referenced for as long as the object pointer is in use, because the latter holds no reference of
// its own.
class TXMLRequest;
// IXMLCollection2 has five getters of this type, one for each of the events named in them.
// GetNamedStats looks like a sixth but has another shape: it returns a counted IXMLContext2, whose
// entries are looked up by name or index and can carry an object or a tag beside their text.
class TStats;
// A database can be reached in two ways. GetDatabase and GetDatabaseByIndex on the dual
// IXMLCollection return a counted IDacDatabase, while FindDatabase and GetDatabaseNo on
// IXMLCollection2 return this class as a bare pointer. Choose the first pair when the result has
// to outlive the call or reach a script, because a bare pointer counts no reference.
class TDacDatabase;
// FindQuery and GetSharedQuery return this class, but DBFetch and GetQuery work with IDacQuery.
// While the class is incomplete the compiler knows no relation between the two types, so an
// implicit conversion fails to compile. A C-style cast would compile as a plain reinterpretation,
// without the pointer adjustment that multiple inheritance may need. Include the full definition
// before converting.
class TDacQuery;
// LookupComponent finds one by name, and GetComponentNo takes an index that belongs with
// GetComponentCount. This is a broader type than the typed lookups for databases, queries and
// modules return, so a caller that needs one of those classes has to downcast with the full
// definitions in view.
class TComponent;
// IXMLCollection2 takes a module in Add and InitializeExtModules and gives one back from
// FindModule and GetModuleNo, each time as a bare pointer. The signatures do not say who destroys
// a module after Add, so read the implementation before deleting one or passing the address of a
// local object.
class TXMLModule;
// Script handlers are addressed by two numbers: Event selects the event and Index a handler within
// it. GetScriptEventCount takes just Event, so its result bounds Index for that one event and must
// be read again for the next. The handlers written in C++ have a parallel trio,
// GetEventHandlerCount, GetEventHandler and GetEventHandlerName. An Index taken from one trio
// means nothing to the other.
class TScriptEvent;
// ProcessXMLInstructions on IXMLGram2 takes a whole list of this type together with the context to
// run it in. Its neighbour ExecuteXMLInstruction takes a single IXMLInstruction and no context.
// Since IXMLInstruction::Process does have a context parameter, an implementation of
// ExecuteXMLInstruction that calls it must get the context from somewhere other than its own
// arguments.
class TXMLInstructions;
// The handler types are declared as structs, not as aliases, so that they can be named here
// without their definitions. Keep the struct keyword in step with the definition: the Microsoft
// compiler encodes class and struct differently in mangled names, and a mismatch can end in
// unresolved symbols. IXMLGram2 returns four of these by pointer to const, so a caller can read
// the handler but cannot replace it through the getter.
struct TXMLInstructionEvent;     // an instruction-event handler (method pointer)
// IXMLGram2::GetFindEventHandler returns this by pointer to const, like the four instruction
// events beside it. The resolver is found on the gram and not passed to Prepare, whose parameters
// are just the collection and the root cursor.
struct TFindEventHandler;        // the module's handler resolver (method pointer)
// GetEventHandler returns a pointer to the handler and not a copy of it. If the storage is a
// growing container, adding a handler may move the elements, so do not keep the pointer across
// calls that can change the collection. Copy the handler if it has to last longer.
struct TCollectionEventHandler;  // a code handler of a collection event (method pointer)
// DBForEachProc takes this by const reference, which an incomplete type allows, along with an
// untyped Data pointer. The compiler cannot check Data, so the procedure must cast it back to
// exactly the type the caller passed in. The dual DBForEach names an XML service in place of the
// procedure, since neither a C++ callback nor an untyped pointer fits an automation signature.
struct TDBForEachProc;           // the per-row procedure of DBForEachProc

// The interfaces refer to one another in both directions, so no order of the tables would work
// without these declarations. For example, the context table already uses IXMLCursor in GetCursor
// and SetCursor, before the cursor table appears. Naming TComPtr of an incomplete interface is
// fine in a method declaration, but a function body that returns or destroys one generally needs
// the full type. The wrappers therefore stand at the end of the header, after every interface.
struct IXMLContext;
// Documents travel between the interfaces as cursors: input and output documents, profile and
// session documents, SOAP messages. A cursor has a position, which MoveTo, First and Next act on
// and GetIndex reports, so code that shares one cursor object also shares that position. A callee
// that walks a cursor it was given may leave it elsewhere for the caller.
struct IXMLCursor;
// Process takes a cursor but returns text, so a result that needs further navigation has to be
// parsed again, for example with IXMLCursor::LoadXML. Load takes a file name and LoadXML the
// stylesheet text itself. Both are a single WideString, so the compiler will not notice when they
// are mixed up.
struct IXSLProc;
// Dates pass through this interface as plain double, in SetCookie, SetResponseDate and
// SetResponseExpires. IXMLRequest2 has double times as well, but its GetStartTicks and
// GetWaitStart are int64_t, which converts to double without an error. Passing a tick count where
// a date belongs therefore compiles. SaveContext with RestoreContext and PushCallStack with
// PopCallStack are pairs. The wrappers between them can throw, so the closing call belongs on the
// exception path too.
struct IXMLRequest;
// This is the interface from which callers get the others: the current request, services,
// databases, queries, SOAP operations, the caches, and new cursors and stylesheet processors.
// Execute2 has its own name and is not an overload of Execute because automation looks methods up
// by name and has no overloading. Any further variant needs a new name as well.
struct IXMLCollection;
// The methods mirror those of the collection without the service name: Execute2 takes the same two
// documents, and ExecuteInstruction the same instruction name, input and output as
// ExecuteXMLInstruction there. A change to one of these signatures usually has to be made in both
// tables. Execute and ExecuteAsync return nothing, so a caller that wants a document back from the
// call itself uses Execute2.
struct IXMLService;
// One instruction can be run on its own in two steps: FindInstruction turns a path into an
// IXMLInstruction, and ProcessXMLInstruction takes that object with the two documents. Process
// takes just the documents and covers the gram as a whole. The skip flag exists here and again on
// IXMLInstruction. They are separate properties of separate objects, so setting one says nothing
// about the other.
struct IXMLGram;
// The source element is passed to PrepareFromDOMElement alone. Process gets a context, an input
// and an output, but no element, so whatever an instruction needs from its definition has to be
// read during preparation, and preparation must come first. GetObject returns a bare IUnknown,
// which a caller has to query for the interface it wants before it can use it.
struct IXMLInstruction;
// The end test is called EOF_ because EOF is a macro in the C standard library, and the
// preprocessor would replace it inside the table. IXMLCursor avoids the clash with the name
// GetEOF. Input and output have separate accessors here: GetParamName goes with ParamCount, and
// GetFieldName with FieldCount, so an index bounded by one count must not be used with the other
// getter.
struct ISoapOperation;
// This extends IXMLContext with an object and an integer tag for an entry, reachable by name or by
// index. The tag is an intptr_t, whose width follows the build: 4 bytes in a 32-bit process and 8
// in a 64-bit one. To get from an IXMLContext to this interface, use QueryInterface. A static
// downcast is valid only if the object really implements the extension.
struct IXMLContext2;
// This is the third level of one inheritance chain, so a change to either base also moves the
// methods declared here. Global parameters and profile are exchanged as IXMLContext2, not as this
// type. IXMLRequest2 has a GetGlobalParams too, but it returns the base IXMLContext, so passing
// that result to SetGlobalParams here needs a QueryInterface first.
struct IXMLContext3;
// Several getters return pointers to whole containers, such as the vectors of saved contexts and
// asynchronous requests. A caller then works on the container itself, without a copy and without
// any locking implied by the signature. The layout of std::vector also depends on the compiler,
// library and build settings, so both sides of this interface must be built alike. StackXMLService
// and DebugStack have closing counterparts that must also run when an exception is thrown.
struct IXMLRequest2;
// The result types show a rule for lifetimes: COM interfaces come back as TComPtr and carry a
// reference, while C++ classes such as modules and components come back as bare pointers and carry
// none. Initialization has three flags, a general one plus one each for data sources and modules,
// and each has its own getter and setter. Initialize takes a separate configuration cursor for
// each of the two parts. ExecuteMethod passes all script arguments inside a single Variant.
struct IXMLCollection2;
// Prepare is where a gram receives its collection and its root cursor, and the process methods
// have no parameter for either, so preparation has to come before them. The collection is asked
// for as IXMLCollection2, which means an object that implements just the dual IXMLCollection
// cannot be used here. GetXMLCollection hands it back as a counted pointer of the same type.
struct IXMLGram2;
// The adapter derives from IUnknown and not from IDispatch, so it cannot itself be handed to a
// script as an object. GetDispatch supplies the one that can. SetDispatch and SetName let the same
// adapter be pointed at another object or renamed, so code that keeps an adapter should ask for
// the dispatch when it needs it and not cache an earlier result.
struct IDispatchAdapter;
// This is a plain interface, so it has no entry in the list of wrappers at the end. That list has
// nine lines, one for each dual interface. A new dual interface needs both its declaration and a
// line there, while a new plain one needs the declaration alone.
struct IXMLCOMApp;
// This header names the two data access interfaces but has no table for them. The forward
// declarations cover their use in method signatures, and repeating such a declaration next to a
// full definition is harmless in C++.
struct IDacDatabase;
// DBFetch takes this as a bare pointer, while GetQuery returns it in a TComPtr. The same
// convention holds for the other COM interfaces in these tables: parameters are borrowed from the
// caller for the length of the call, and an implementation that keeps one must take its own
// reference.
struct IDacQuery;

// ---- StdXML_TLB ---------------------------------------------------------------------

#define TAVRIK_IXMLCONTEXT(M, X)                                                           \
  M(X, void, Assign, (IXMLContext * Source), (Source))                                     \
  M(X, void, Merge, (IXMLContext * Source), (Source))                                      \
  M(X, void, Clear, (), ())                                                                \
  M(X, TComPtr<IXMLContext>, Clone, (), ())                                                \
  M(X, WideString, GetName, (int32_t Index), (Index))                                      \
  M(X, int64_t, GetSelf, (), ())                                                           \
  M(X, WideString, GetValue, (const WideString& Name), (Name))                             \
  M(X, WideString, GetValueByIndex, (int32_t Index), (Index))                              \
  M(X, WideString, GetXML, (const WideString& RootName), (RootName))                       \
  M(X, int32_t, IndexOf, (const WideString& Name), (Name))                                 \
  M(X, void, SetValue, (const WideString& Name, const WideString& Value), (Name, Value))   \
  M(X, WideString, GetCommaText, (), ())                                                   \
  M(X, void, SetCommaText, (const WideString& Text), (Text))                               \
  M(X, int32_t, GetCount, (), ())                                                          \
  M(X, WideString, GetText, (), ())                                                        \
  M(X, void, SetText, (const WideString& Text), (Text))                                    \
  M(X, WideString, Get_Values, (const WideString& Name), (Name))                           \
  M(X, void, Set_Values, (const WideString& Name, const WideString& Value), (Name, Value)) \
  M(X, TComPtr<IXMLCursor>, GetCursor, (const WideString& Name), (Name))                   \
  M(X, void, SetCursor, (const WideString& Name, IXMLCursor* Cursor), (Name, Cursor))
// Each table row gives M the pass-through argument X, the result type, the method name, the
// parameter list and the matching argument names. The last two are parenthesized so their commas
// do not split the row, and a result type must not contain a bare comma for the same reason.
// Parameters and argument names must agree in number and order. Compiled COM clients call by
// position in the method table, so inserting, removing or reordering rows breaks them, as does
// changing a signature. Once an interface is in use, extend it through a new interface with a new
// identifier.
TAVRIK_DUAL_INTERFACE(IXMLContext, IDispatch, "{18537E02-2B5A-11D5-88C0-0060087D03E0}", TAVRIK_IXMLCONTEXT)

#define TAVRIK_IXMLCURSOR(M, X)                                                                               \
  M(X, TComPtr<IXMLCursor>, AppendChild, (const WideString& Name, const WideString& Text), (Name, Text))      \
  M(X, void, AppendXMLCursor, (IXMLCursor * Cursor), (Cursor))                                                \
  M(X, WideString, GetXML, (), ())                                                                            \
  M(X, int32_t, GetCount, (), ())                                                                             \
  M(X, void, Delete, (), ())                                                                                  \
  M(X, TComPtr<IXMLCursor>, GetRootCursor, (), ())                                                            \
  M(X, bool, GetEOF, (), ())                                                                                  \
  M(X, void, First, (), ())                                                                                   \
  M(X, WideString, GetName, (), ())                                                                           \
  M(X, WideString, GetValue, (const WideString& XPath), (XPath))                                              \
  M(X, TComPtr<IXMLCursor>, InsertBefore, (const WideString& Name, const WideString& Text), (Name, Text))     \
  M(X, TComPtr<IXMLCursor>, InsertAfter, (const WideString& Name, const WideString& Text), (Name, Text))      \
  M(X, void, Last, (), ())                                                                                    \
  M(X, void, Load, (const WideString& FileName), (FileName))                                                  \
  M(X, void, LoadXML, (const WideString& XML), (XML))                                                         \
  M(X, void, MoveTo, (int32_t Index), (Index))                                                                \
  M(X, void, Next, (), ())                                                                                    \
  M(X, int32_t, GetIndex, (), ())                                                                             \
  M(X, void, ReplaceWithXMLCursor, (IXMLCursor * Cursor), (Cursor))                                           \
  M(X, void, Save, (const WideString& FileName), (FileName))                                                  \
  M(X, TComPtr<IXMLCursor>, Select, (const WideString& XPath), (XPath))                                       \
  M(X, void, SetAttribute, (const WideString& Name, const WideString& Value), (Name, Value))                  \
  M(X, void, SetValue, (const WideString& XPath, const WideString& Value), (XPath, Value))                    \
  M(X, void, SetCDataValue, (const WideString& XPath, const WideString& Value), (XPath, Value))               \
  M(X, WideString, GetNodeXML, (), ())                                                                        \
  M(X, TComPtr<IDispatch>, GetDocument, (), ())                                                               \
  M(X, TComPtr<IDispatch>, GetCurrentNode, (), ())                                                            \
  M(X, WideString, GetValues, (const WideString& XPath), (XPath))                                             \
  M(X, void, SetValues, (const WideString& XPath, const WideString& Value), (XPath, Value))                   \
  M(X, WideString, PrettyXML, (), ())                                                                         \
  M(X, TComPtr<IXMLCursor>, InsertFirstChild, (const WideString& Name, const WideString& Text), (Name, Text)) \
  M(X, void, AddChild, (const WideString& Name, const WideString& Text), (Name, Text))
TAVRIK_DUAL_INTERFACE(IXMLCursor, IDispatch, "{18537E03-2B5A-11D5-88C0-0060087D03E0}", TAVRIK_IXMLCURSOR)

#define TAVRIK_IXSLPROC(M, X)                                \
  M(X, bool, IsUpToDate, (), ())                             \
  M(X, void, Load, (const WideString& FileName), (FileName)) \
  M(X, WideString, Process, (IXMLCursor * Cursor), (Cursor)) \
  M(X, void, LoadXML, (const WideString& XSL), (XSL))
TAVRIK_DUAL_INTERFACE(IXSLProc, IDispatch, "{18537E04-2B5A-11D5-88C0-0060087D03E0}", TAVRIK_IXSLPROC)

#define TAVRIK_IXMLREQUEST(M, X)                                                                        \
  M(X, void, SetCookie,                                                                                 \
    (const WideString& Name, const WideString& Value, const WideString& Domain, const WideString& Path, \
     double Expires),                                                                                   \
    (Name, Value, Domain, Path, Expires))                                                               \
  M(X, void, CheckSupervisor, (), ())                                                                   \
  M(X, WideString, GetCallStackText, (), ())                                                            \
  M(X, WideString, GetCookie, (const WideString& Name), (Name))                                         \
  M(X, WideString, GetLogItems, (), ())                                                                 \
  M(X, WideString, GetFileContent, (int32_t Index), (Index))                                            \
  M(X, int32_t, GetFileCount, (), ())                                                                   \
  M(X, WideString, GetFileName, (int32_t Index), (Index))                                               \
  M(X, void, AddLogItem, (const WideString& Text), (Text))                                              \
  M(X, bool, IsKilled, (), ())                                                                          \
  M(X, void, Kill, (), ())                                                                              \
  M(X, void, LogError, (const WideString& Text), (Text))                                                \
  M(X, void, RestoreContext, (), ())                                                                    \
  M(X, void, SaveContext, (), ())                                                                       \
  M(X, void, Redirect, (const WideString& URL), (URL))                                                  \
  M(X, void, SetContent, (const WideString& Text), (Text))                                              \
  M(X, void, SetContentStream, (IUnknown * Stream), (Stream))                                           \
  M(X, void, SetContentType, (const WideString& Text), (Text))                                          \
  M(X, void, SetPersistentCookie, (const WideString& Name, const WideString& Value), (Name, Value))     \
  M(X, void, SetCustomHeader, (const WideString& Name, const WideString& Value), (Name, Value))         \
  M(X, void, SetResponseDate, (double Value), (Value))                                                  \
  M(X, void, SetResponseExpires, (double Value), (Value))                                               \
  M(X, void, SendResponse, (), ())                                                                      \
  M(X, void, PushCallStack, (const WideString& Line), (Line))                                           \
  M(X, void, PopCallStack, (), ())                                                                      \
  M(X, void, WriteToClient, (const WideString& Text), (Text))                                           \
  M(X, TComPtr<IXMLContext>, GetContext, (), ())                                                        \
  M(X, void, RaiseError, (const WideString& Code, const WideString& Text), (Code, Text))                \
  M(X, WideString, GetErrorCode, (), ())                                                                \
  M(X, void, ClearErrors, (), ())                                                                       \
  M(X, TComPtr<IXMLCursor>, GetProfileDoc, (), ())                                                      \
  M(X, TComPtr<IXMLCursor>, GetSessionDoc, (), ())                                                      \
  M(X, void, SaveFile, (int32_t Index, const WideString& Destination), (Index, Destination))            \
  M(X, void, ClearFiles, (), ())                                                                        \
  M(X, void, SendFile, (const WideString& FileName, bool Preload), (FileName, Preload))
TAVRIK_DUAL_INTERFACE(IXMLRequest, IDispatch, "{18537E07-2B5A-11D5-88C0-0060087D03E0}", TAVRIK_IXMLREQUEST)

#define TAVRIK_IXMLCOLLECTION(M, X)                                                                                \
  M(X, void, DBBatch, (const WideString& QueryName), (QueryName))                                                  \
  M(X, void, DBExtract, (const WideString& QueryName), (QueryName))                                                \
  M(X, void, DBFetch, (IDacQuery * Query), (Query))                                                                \
  M(X, void, Execute, (const WideString& XMLService), (XMLService))                                                \
  M(X, TComPtr<IXMLCursor>, Execute2, (const WideString& XMLService, IXMLCursor* InputDoc, IXMLCursor* OutputDoc), \
    (XMLService, InputDoc, OutputDoc))                                                                             \
  M(X, void, ExecuteSoapOperation, (const WideString& Name), (Name))                                               \
  M(X, void, ExecuteXMLInstruction,                                                                                \
    (const WideString& XMLService, const WideString& XMLInstruction, IXMLCursor* Input, IXMLCursor* Output),       \
    (XMLService, XMLInstruction, Input, Output))                                                                   \
  M(X, TComPtr<IXMLService>, FindXMLService, (const WideString& Name), (Name))                                     \
  M(X, TComPtr<IDacDatabase>, GetDatabase, (const WideString& Name), (Name))                                       \
  M(X, int32_t, GetDatabaseCount, (), ())                                                                          \
  M(X, TComPtr<IDacDatabase>, GetDatabaseByIndex, (int32_t Index), (Index))                                        \
  M(X, TComPtr<IDacQuery>, GetQuery, (const WideString& Name), (Name))                                             \
  M(X, TComPtr<ISoapOperation>, GetSoapOperation, (const WideString& Name), (Name))                                \
  M(X, TComPtr<IXMLService>, GetXMLService, (const WideString& Name), (Name))                                      \
  M(X, void, Pivot, (const WideString& Name), (Name))                                                              \
  M(X, void, Unpivot, (const WideString& Fields, const WideString& Name), (Fields, Name))                          \
  M(X, TComPtr<IXMLContext>, GetXMLCache, (), ())                                                                  \
  M(X, TComPtr<IXMLRequest>, GetXMLRequest, (), ())                                                                \
  M(X, TComPtr<IXMLContext>, GetXSLCache, (), ())                                                                  \
  M(X, TComPtr<IXMLCursor>, CreateXMLCursor, (), ())                                                               \
  M(X, TComPtr<IXSLProc>, CreateXSLProc, (), ())                                                                   \
  M(X, void, AddAsyncRequest, (const WideString& XMLService), (XMLService))                                        \
  M(X, void, PivotFields, (const WideString& Name, const WideString& Fields), (Name, Fields))                      \
  M(X, void, DBForEach, (const WideString& QueryName, const WideString& XMLService), (QueryName, XMLService))      \
  M(X, void, RemoveXMLCacheItem, (const WideString& Key), (Key))                                                   \
  M(X, void, StartStats, (const WideString& Name), (Name))                                                         \
  M(X, void, StopStats, (), ())                                                                                    \
  M(X, WideString, ExpandVariables, (const WideString& Text), (Text))
TAVRIK_DUAL_INTERFACE(IXMLCollection, IDispatch, "{18537E08-2B5A-11D5-88C0-0060087D03E0}", TAVRIK_IXMLCOLLECTION)

#define TAVRIK_IXMLSERVICE(M, X)                                                                              \
  M(X, void, Execute, (), ())                                                                                 \
  M(X, TComPtr<IXMLCursor>, Execute2, (IXMLCursor * InputDoc, IXMLCursor * OutputDoc), (InputDoc, OutputDoc)) \
  M(X, void, ExecuteInstruction, (const WideString& Name, IXMLCursor* Input, IXMLCursor* Output),             \
    (Name, Input, Output))                                                                                    \
  M(X, bool, GetHandled, (), ())                                                                              \
  M(X, void, SetHandled, (bool Value), (Value))                                                               \
  M(X, void, ExecuteAsync, (), ())                                                                            \
  M(X, WideString, GetName, (), ())
TAVRIK_DUAL_INTERFACE(IXMLService, IDispatch, "{18537E0B-2B5A-11D5-88C0-0060087D03E0}", TAVRIK_IXMLSERVICE)

#define TAVRIK_IXMLGRAM(M, X)                                                                                       \
  M(X, TComPtr<IXMLInstruction>, FindInstruction, (const WideString& Path), (Path))                                 \
  M(X, void, Process, (IXMLCursor * InputDoc, IXMLCursor * OutputDoc), (InputDoc, OutputDoc))                       \
  M(X, void, ProcessXMLInstruction, (IXMLInstruction * Instruction, IXMLCursor * InputDoc, IXMLCursor * OutputDoc), \
    (Instruction, InputDoc, OutputDoc))                                                                             \
  M(X, TComPtr<IXMLCursor>, GetInputDoc, (), ())                                                                    \
  M(X, TComPtr<IXMLCursor>, GetOutputDoc, (), ())                                                                   \
  M(X, bool, GetReservedFlag, (), ())                                                                               \
  M(X, WideString, GetName, (), ())                                                                                 \
  M(X, bool, GetSkip, (), ())                                                                                       \
  M(X, void, SetSkip, (bool Value), (Value))
TAVRIK_DUAL_INTERFACE(IXMLGram, IDispatch, "{18537E0C-2B5A-11D5-88C0-0060087D03E0}", TAVRIK_IXMLGRAM)

#define TAVRIK_IXMLINSTRUCTION(M, X)                                                                              \
  M(X, void, PrepareFromDOMElement, (IXMLCursor * Element), (Element))                                            \
  M(X, void, Process, (IXMLContext * Context, IXMLCursor * Input, IXMLCursor * Output), (Context, Input, Output)) \
  M(X, WideString, GetName, (), ())                                                                               \
  M(X, TComPtr<IUnknown>, GetObject, (), ())                                                                      \
  M(X, WideString, GetOperation, (), ())                                                                          \
  M(X, bool, GetPreserveContext, (), ())                                                                          \
  M(X, bool, GetSkip, (), ())                                                                                     \
  M(X, void, SetSkip, (bool Value), (Value))
TAVRIK_DUAL_INTERFACE(IXMLInstruction, IDispatch, "{18537E0D-2B5A-11D5-88C0-0060087D03E0}", TAVRIK_IXMLINSTRUCTION)

#define TAVRIK_ISOAPOPERATION(M, X)                                                              \
  M(X, void, Clear, (), ())                                                                      \
  M(X, bool, EOF_, (), ()) /* "EOF" to scripts */                                                \
  M(X, void, Execute, (), ())                                                                    \
  M(X, int32_t, FieldCount, (), ())                                                              \
  M(X, void, First, (), ())                                                                      \
  M(X, WideString, GetFieldName, (int32_t Index), (Index))                                       \
  M(X, WideString, GetFieldValue, (const WideString& Name), (Name))                              \
  M(X, WideString, GetParamName, (int32_t Index), (Index))                                       \
  M(X, WideString, GetValue, (const WideString& Name), (Name))                                   \
  M(X, void, Next, (), ())                                                                       \
  M(X, void, Open, (), ())                                                                       \
  M(X, int32_t, ParamCount, (), ())                                                              \
  M(X, void, Prepare, (), ())                                                                    \
  M(X, bool, GetPrepared, (), ())                                                                \
  M(X, void, SetParamAsString, (const WideString& Name, const WideString& Value), (Name, Value)) \
  M(X, void, Unprepare, (), ())                                                                  \
  M(X, TComPtr<IXMLCursor>, GetInputMessage, (), ())                                             \
  M(X, bool, GetKeepNamespaces, (), ())                                                          \
  M(X, void, SetKeepNamespaces, (bool Value), (Value))                                           \
  M(X, WideString, GetMessage, (), ())                                                           \
  M(X, void, SetMessage, (const WideString& Value), (Value))                                     \
  M(X, TComPtr<IXMLCursor>, GetOutputMessage, (), ())                                            \
  M(X, WideString, GetPassword, (), ())                                                          \
  M(X, void, SetPassword, (const WideString& Value), (Value))                                    \
  M(X, WideString, GetResponse, (), ())                                                          \
  M(X, WideString, GetSOAPAction, (), ())                                                        \
  M(X, void, SetSOAPAction, (const WideString& Value), (Value))                                  \
  M(X, int32_t, GetTimeout, (), ())                                                              \
  M(X, void, SetTimeout, (int32_t Value), (Value))                                               \
  M(X, WideString, GetURL, (), ())                                                               \
  M(X, void, SetURL, (const WideString& Value), (Value))                                         \
  M(X, WideString, GetUserName, (), ())                                                          \
  M(X, void, SetUserName, (const WideString& Value), (Value))                                    \
  M(X, WideString, GetValues, (const WideString& Name), (Name))                                  \
  M(X, void, SetValues, (const WideString& Name, const WideString& Value), (Name, Value))        \
  M(X, WideString, GetWSDL, (), ())                                                              \
  M(X, void, SetWSDL, (const WideString& Value), (Value))
TAVRIK_DUAL_INTERFACE(ISoapOperation, IDispatch, "{A7F39C60-5F85-11D5-88CF-0060087D03E0}", TAVRIK_ISOAPOPERATION)

// ---- StdTavrik ----------------------------------------------------------------------

#define TAVRIK_IXMLCONTEXT2(M, X)                                                                                     \
  M(X, intptr_t, GetTag, (const WideString& Name), (Name))                                                            \
  M(X, intptr_t, GetTagByIndex, (int32_t Index), (Index))                                                             \
  M(X, TComPtr<IUnknown>, GetObject, (const WideString& Name), (Name))                                                \
  M(X, TComPtr<IUnknown>, GetObjectByIndex, (int32_t Index), (Index))                                                 \
  M(X, void, SetTag, (const WideString& Name, intptr_t Tag), (Name, Tag))                                             \
  M(X, void, SetObject, (const WideString& Name, IUnknown* Obj), (Name, Obj))                                         \
  M(X, void, SetTagByIndex, (int32_t Index, intptr_t Tag), (Index, Tag))                                              \
  M(X, void, SetValueByIndex, (int32_t Index, const WideString& Value), (Index, Value))                               \
  M(X, void, SetValueAndObject, (const WideString& Name, const WideString& Value, IUnknown* Obj), (Name, Value, Obj)) \
  M(X, void, SetValueAndTag, (const WideString& Name, const WideString& Value, intptr_t Tag), (Name, Value, Tag))
TAVRIK_PLAIN_INTERFACE(IXMLContext2, IXMLContext, "{1FBF2D9C-F88C-4AF7-9935-1F02AEF02CA4}", TAVRIK_IXMLCONTEXT2)

#define TAVRIK_IXMLCONTEXT3(M, X)                              \
  M(X, TComPtr<IXMLContext2>, GetGlobalParams, (), ())         \
  M(X, TComPtr<IXMLContext2>, GetProfile, (), ())              \
  M(X, void, SetGlobalParams, (IXMLContext2 * Value), (Value)) \
  M(X, void, SetProfile, (IXMLContext2 * Value), (Value))
TAVRIK_PLAIN_INTERFACE(IXMLContext3, IXMLContext2, "{A1B19C95-04BA-4DC7-B68A-B64ECEE6CED5}", TAVRIK_IXMLCONTEXT3)

#define TAVRIK_IXMLREQUEST2(M, X)                                                                                \
  M(X, void, Assign, (IXMLRequest2 * Source), (Source))                                                          \
  M(X, void, DebugDump,                                                                                          \
    (IXMLInstruction * Instruction, const WideString& Event, IUnknown* Reserved1, IXMLCursor* OutputDoc,         \
     IUnknown* Reserved2, IXMLCursor* Node),                                                                     \
    (Instruction, Event, Reserved1, OutputDoc, Reserved2, Node))                                                 \
  M(X, void, DebugStep,                                                                                          \
    (const WideString& ClassName, const WideString& Operation, const WideString& Name, bool Main,                \
     IXMLInstruction* Instruction, const WideString& Event, IUnknown* Reserved1, IXMLCursor* OutputDoc,          \
     IUnknown* Reserved2, IXMLCursor* Node),                                                                     \
    (ClassName, Operation, Name, Main, Instruction, Event, Reserved1, OutputDoc, Reserved2, Node))               \
  M(X, void, DebugException,                                                                                     \
    (const WideString& Name, const WideString& Operation, IXMLInstruction* Instruction, IXMLCursor* OutputDoc,   \
     IXMLCursor* Node, const WideString& Message),                                                               \
    (Name, Operation, Instruction, OutputDoc, Node, Message))                                                    \
  M(X, void, DebugStepSimple, (const WideString& Name, IXMLCursor* OutputDoc, IXMLCursor* Node),                 \
    (Name, OutputDoc, Node))                                                                                     \
  M(X, void, DebugStack,                                                                                         \
    (const WideString& ClassName, const WideString& Operation, const WideString& Name, bool Main, bool Summary), \
    (ClassName, Operation, Name, Main, Summary))                                                                 \
  M(X, void, DebugUnstack, (), ())                                                                               \
  M(X, void, AddAsyncRequest, (const WideString& Action), (Action))                                              \
  M(X, TWideStrings*, GetRequestPath, (), ())                                                                    \
  M(X, TXMLRequest*, GetSelf, (), ())                                                                            \
  M(X, WideString, GetAction, (), ())                                                                            \
  M(X, bool, GetAsync, (), ())                                                                                   \
  M(X, WideString, GetRequestFileName, (), ())                                                                   \
  M(X, TWideStrings*, GetCallStack, (), ())                                                                      \
  M(X, WideString, GetContent, (), ())                                                                           \
  M(X, TStream*, GetContentStream, (), ())                                                                       \
  M(X, std::vector<TComPtr<IXMLContext>>*, GetSavedContexts, (), ())                                             \
  M(X, TWideStrings*, GetCookies, (), ())                                                                        \
  M(X, double, GetCreationTime, (), ())                                                                          \
  M(X, WideString, GetElapsed, (), ())                                                                           \
  M(X, bool, GetDebug, (), ())                                                                                   \
  M(X, int64_t, GetWaitStart, (), ())                                                                            \
  M(X, WideString, GetErrorCodeDirect, (), ())                                                                   \
  M(X, std::vector<TComPtr<IXMLRequest2>>*, GetAsyncRequests, (), ())                                            \
  M(X, TWideStrings*, GetFiles, (), ())                                                                          \
  M(X, TWideStrings*, GetHTTPFields, (), ())                                                                     \
  M(X, TComPtr<IXMLContext>, GetGlobalParams, (), ())                                                            \
  M(X, bool, GetKilled, (), ())                                                                                  \
  M(X, TWideStrings*, GetLogErrors, (), ())                                                                      \
  M(X, int32_t, GetMaxWaitingTime, (), ())                                                                       \
  M(X, bool, GetProfiler, (), ())                                                                                \
  M(X, WideString, GetReasonString, (), ())                                                                      \
  M(X, WideString, GetRemoteHost, (), ())                                                                        \
  M(X, TWebRequest*, GetWebRequest, (), ())                                                                      \
  M(X, int32_t, GetRequestContentLength, (), ())                                                                 \
  M(X, int32_t, GetRequestContentRead, (), ())                                                                   \
  M(X, int32_t, GetRequestNo, (), ())                                                                            \
  M(X, TWebResponse*, GetWebResponse, (), ())                                                                    \
  M(X, int32_t, GetResponseContentLength, (), ())                                                                \
  M(X, bool, GetIsHead, (), ())                                                                                  \
  M(X, TWideStrings*, GetServiceStack, (), ())                                                                   \
  M(X, int64_t, GetStartTicks, (), ())                                                                           \
  M(X, double, GetStartTime, (), ())                                                                             \
  M(X, int32_t, GetStatusCode, (), ())                                                                           \
  M(X, WideString, GetRequestField, (const WideString& Name), (Name))                                            \
  M(X, uintptr_t, GetThread, (), ())                                                                             \
  M(X, void, InternalLoadFromXML, (IXMLCursor * Cursor), (Cursor))                                               \
  M(X, void, InternalSaveToXML, (IXMLCursor * Cursor), (Cursor))                                                 \
  M(X, void, LoadFromFile, (const WideString& FileName), (FileName))                                             \
  M(X, void, SaveToFile, (const WideString& FileName), (FileName))                                               \
  M(X, void, SetAction, (const WideString& Value), (Value))                                                      \
  M(X, void, SetAsync, (bool Value), (Value))                                                                    \
  M(X, void, SetRequestFileName, (const WideString& Value), (Value))                                             \
  M(X, void, SetCookies, (TWideStrings * Value), (Value))                                                        \
  M(X, void, SetDebug, (bool Value), (Value))                                                                    \
  M(X, void, SetProfiler, (bool Value), (Value))                                                                 \
  M(X, void, SetWaitStart, (int64_t Value), (Value))                                                             \
  M(X, void, SetHTTPFields, (TWideStrings * Value), (Value))                                                     \
  M(X, void, SetGlobalParams, (IXMLContext * Value), (Value))                                                    \
  M(X, void, SetMaxWaitingTime, (int32_t Value), (Value))                                                        \
  M(X, void, SetReasonString, (const WideString& Value), (Value))                                                \
  M(X, void, SetRemoteHost, (const WideString& Value), (Value))                                                  \
  M(X, void, SetRequestContentLength, (int32_t Value), (Value))                                                  \
  M(X, void, SetRequestContentRead, (int32_t Value), (Value))                                                    \
  M(X, void, SetSessionDoc, (IXMLCursor * Value), (Value))                                                       \
  M(X, void, SetStartTime, (double Value), (Value))                                                              \
  M(X, void, SetStatusCode, (int32_t Value), (Value))                                                            \
  M(X, void, SetResponseLastModified, (double Value), (Value))                                                   \
  M(X, void, SetProfileDoc, (IXMLCursor * Value), (Value))                                                       \
  M(X, void, SetThread, (uintptr_t Value), (Value))                                                              \
  M(X, void, StackXMLService, (const WideString& Name), (Name))                                                  \
  M(X, void, UnstackXMLService, (const WideString& Name), (Name))
TAVRIK_PLAIN_INTERFACE(IXMLRequest2, IXMLRequest, "{4202FC25-C5A6-4876-A669-D1C3011B6884}", TAVRIK_IXMLREQUEST2)

#define TAVRIK_IXMLCOLLECTION2(M, X)                                                                               \
  M(X, void, AddCode,                                                                                              \
    (const WideString& Language, const WideString& ModuleName, const WideString& FileName,                         \
     const WideString& MethodName),                                                                                \
    (Language, ModuleName, FileName, MethodName))                                                                  \
  M(X, void, Add, (TXMLModule * Module), (Module))                                                                 \
  M(X, void, LoadScriptCode,                                                                                       \
    (const WideString& Language, const WideString& ModuleName, const WideString& FileName, const WideString& Code, \
     const WideString& MethodName),                                                                                \
    (Language, ModuleName, FileName, Code, MethodName))                                                            \
  M(X, void, DBForEachProc, (const WideString& QueryName, const TDBForEachProc& Proc, void* Data),                 \
    (QueryName, Proc, Data))                                                                                       \
  M(X, void, ExecuteHooks, (const WideString& EventSignature, IXMLCursor* Input, IXMLCursor* Output),              \
    (EventSignature, Input, Output))                                                                               \
  M(X, Variant, ExecuteMethod,                                                                                     \
    (const WideString& Language, const WideString& ModuleName, const Variant& Args, const WideString& FileName,    \
     const WideString& MethodName),                                                                                \
    (Language, ModuleName, Args, FileName, MethodName))                                                            \
  M(X, TStats*, GetAfterDispatchStats, (), ())                                                                     \
  M(X, TStats*, GetOnAuthenticateStats, (), ())                                                                    \
  M(X, TStats*, GetOnAuthorizeStats, (), ())                                                                       \
  M(X, TStats*, GetBeforeDispatchStats, (), ())                                                                    \
  M(X, TStats*, GetOnByPassStats, (), ())                                                                          \
  M(X, TDacQuery*, GetSharedQuery,                                                                                 \
    (const WideString& DataSource, const WideString& Statement, const WideString& ParamTypes),                     \
    (DataSource, Statement, ParamTypes))                                                                           \
  M(X, TComponent*, LookupComponent, (const WideString& Name), (Name))                                             \
  M(X, int32_t, GetComponentCount, (), ())                                                                         \
  M(X, TComponent*, GetComponentNo, (int32_t Index), (Index))                                                      \
  M(X, TDacDatabase*, FindDatabase, (const WideString& Name), (Name))                                              \
  M(X, TDacDatabase*, GetDatabaseNo, (int32_t Index), (Index))                                                     \
  M(X, TComPtr<IDispatchAdapter>, AcquireDispatchAdapter, (const WideString& Name, IDispatch* Dispatch),           \
    (Name, Dispatch))                                                                                              \
  M(X, TComPtr<IDispatchAdapter>, GetDispatchAdapterShared, (const WideString& Name, IDispatch* Dispatch),         \
    (Name, Dispatch))                                                                                              \
  M(X, int32_t, GetEventHandlerCount, (int32_t Event), (Event))                                                    \
  M(X, const TCollectionEventHandler*, GetEventHandler, (int32_t Event, int32_t Index), (Event, Index))            \
  M(X, WideString, GetEventHandlerName, (int32_t Event, int32_t Index), (Event, Index))                            \
  M(X, TXMLModule*, FindModule, (const WideString& Name), (Name))                                                  \
  M(X, int32_t, GetModuleCount, (), ())                                                                            \
  M(X, TXMLModule*, GetModuleNo, (int32_t Index), (Index))                                                         \
  M(X, bool, GetNeedToInitialize, (), ())                                                                          \
  M(X, bool, GetNeedToInitializeDataSources, (), ())                                                               \
  M(X, bool, GetNeedToInitializeModules, (), ())                                                                   \
  M(X, TComPtr<IXMLContext2>, GetNamedStats, (), ())                                                               \
  M(X, WideString, GetPoolName, (), ())                                                                            \
  M(X, TDacQuery*, FindQuery, (const WideString& Name), (Name))                                                    \
  M(X, int32_t, GetScriptEventCount, (int32_t Event), (Event))                                                     \
  M(X, TScriptEvent*, GetScriptEvent, (int32_t Event, int32_t Index), (Event, Index))                              \
  M(X, WideString, GetScriptEventName, (int32_t Event, int32_t Index), (Event, Index))                             \
  M(X, TComPtr<IXMLContext2>, GetImportedXMLGrams, (), ())                                                         \
  M(X, int32_t, GetDispatchAdapterCount, (), ())                                                                   \
  M(X, TWideStrings*, GetCollectionEvents, (), ())                                                                 \
  M(X, void, InitDispatchShared, (), ())                                                                           \
  M(X, void, Initialize, (IXMLRequest * Request, IXMLCursor * DataSourcesConfig, IXMLCursor * ModulesConfig),      \
    (Request, DataSourcesConfig, ModulesConfig))                                                                   \
  M(X, void, InitializeExtModules, (IXMLRequest * Request, TXMLModule * Module), (Request, Module))                \
  M(X, void, ResetScriptEngines, (), ())                                                                           \
  M(X, void, ReleaseDispatchAdapters, (int32_t FromIndex), (FromIndex))                                            \
  M(X, void, SetNeedToInitialize, (bool Value), (Value))                                                           \
  M(X, void, SetNeedToInitializeDataSources, (bool Value), (Value))                                                \
  M(X, void, SetNeedToInitializeModules, (bool Value), (Value))
TAVRIK_PLAIN_INTERFACE(IXMLCollection2, IXMLCollection, "{5B326E51-4EB3-11D5-88CE-0060087D03E0}",
                       TAVRIK_IXMLCOLLECTION2)

#define TAVRIK_IXMLGRAM2(M, X)                                                                                \
  M(X, void, AddDataSource, (const WideString& Name), (Name))                                                 \
  M(X, void, ExecuteXMLInstruction, (IXMLInstruction * Instruction, IXMLCursor * Input, IXMLCursor * Output), \
    (Instruction, Input, Output))                                                                             \
  M(X, void, Prepare, (IXMLCollection2 * Collection, IXMLCursor * Root), (Collection, Root))                  \
  M(X, void, ProcessXMLInstructions,                                                                          \
    (TXMLInstructions * Instructions, IXMLContext * Context, IXMLCursor * Input, IXMLCursor * Output),        \
    (Instructions, Context, Input, Output))                                                                   \
  M(X, TComPtr<IXMLCollection2>, GetXMLCollection, (), ())                                                    \
  M(X, const TXMLInstructionEvent*, GetBeforeInstruction, (), ())                                             \
  M(X, const TXMLInstructionEvent*, GetBeforeInternalInstruction, (), ())                                     \
  M(X, const TXMLInstructionEvent*, GetAfterInternalInstruction, (), ())                                      \
  M(X, const TXMLInstructionEvent*, GetAfterInstruction, (), ())                                              \
  M(X, const TFindEventHandler*, GetFindEventHandler, (), ())                                                 \
  M(X, WideString, GetXMLPath, (), ())                                                                        \
  M(X, WideString, GetServiceName, (), ())                                                                    \
  M(X, void, SetXMLPath, (const WideString& Value), (Value))                                                  \
  M(X, void, SetServiceName, (const WideString& Value), (Value))
TAVRIK_PLAIN_INTERFACE(IXMLGram2, IXMLGram, "{5B326E52-4EB3-11D5-88CE-0060087D03E0}", TAVRIK_IXMLGRAM2)

#define TAVRIK_IDISPATCHADAPTER(M, X)                   \
  M(X, TComPtr<IDispatch>, GetDispatch, (), ())         \
  M(X, WideString, GetName, (), ())                     \
  M(X, void, SetDispatch, (IDispatch * Value), (Value)) \
  M(X, void, SetName, (const WideString& Value), (Value))
TAVRIK_PLAIN_INTERFACE(IDispatchAdapter, IUnknown, "{7648EB37-4CFA-11D5-88CD-0060087D03E0}", TAVRIK_IDISPATCHADAPTER)

// ---- XMLCOMApp_TLB ------------------------------------------------------------------
// Outside COM applications: request text in, response text out.
#define TAVRIK_IXMLCOMAPP(M, X) M(X, WideString, Execute, (const WideString& Request), (Request))
TAVRIK_PLAIN_INTERFACE(IXMLCOMApp, IUnknown, "{276BBE89-6FA0-40DD-BAB4-54940E55CBC9}", TAVRIK_IXMLCOMAPP)

// ---- the callers' wrappers and the implementers' bases ----------------------------------
TAVRIK_DUAL_WRAPPERS(IXMLContext, TAVRIK_IXMLCONTEXT)
TAVRIK_DUAL_WRAPPERS(IXMLCursor, TAVRIK_IXMLCURSOR)
TAVRIK_DUAL_WRAPPERS(IXSLProc, TAVRIK_IXSLPROC)
TAVRIK_DUAL_WRAPPERS(IXMLRequest, TAVRIK_IXMLREQUEST)
TAVRIK_DUAL_WRAPPERS(IXMLCollection, TAVRIK_IXMLCOLLECTION)
TAVRIK_DUAL_WRAPPERS(IXMLService, TAVRIK_IXMLSERVICE)
TAVRIK_DUAL_WRAPPERS(IXMLGram, TAVRIK_IXMLGRAM)
TAVRIK_DUAL_WRAPPERS(IXMLInstruction, TAVRIK_IXMLINSTRUCTION)
TAVRIK_DUAL_WRAPPERS(ISoapOperation, TAVRIK_ISOAPOPERATION)
