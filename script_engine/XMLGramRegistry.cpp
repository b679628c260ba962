// The registry of instruction classes: tag to class, and the union of the
// tags that selects an element's instruction children in one XPath.
#include <mutex>

#include "script_engine/XMLGram.h"

namespace {

struct Registry {
  std::recursive_mutex lock;
  std::unique_ptr<TWideStrings> classes;  // InstructionClassList: tag -> TXMLInstructionClass
  WideString tagUnion;                    // InstructionTagUnion
  bool builtInsStarted = false;

  ~Registry() {
    if (classes)
      for (int i = 0; i < classes->Count(); ++i) delete classes->GetObject(i);
  }
};

Registry& TheRegistry() {
  static Registry registry;
  return registry;
}

// The built-ins come first, whoever asks first; their own registrations
// come back here while they run.
Registry& Ready() {
  Registry& r = TheRegistry();
  std::lock_guard<std::recursive_mutex> hold(r.lock);
  if (!r.builtInsStarted) {
    r.builtInsStarted = true;
    RegisterBuiltInInstructions();
  }
  return r;
}

const TXMLInstructionClass* FindIn(const Registry& r, const WideString& tag) {
  if (!r.classes) return nullptr;
  int i = r.classes->IndexOf(tag);
  return i < 0 ? nullptr : static_cast<const TXMLInstructionClass*>(r.classes->GetObject(i));
}

}  // namespace

void RegisterClass(const WideString& ClassName, TXMLInstructionFactory Create) {
  Registry& r = Ready();
  std::lock_guard<std::recursive_mutex> hold(r.lock);
  if (!r.classes) r.classes = std::make_unique<TWideStrings>();
  WideString tag = ClassName;
  if (tag.empty()) throw Exception(u"XMLGram.RegisterClass - ClassName is empty");
  if (tag[0] == u'T' || tag[0] == u't') tag.erase(0, 1);
  if (FindIn(r, tag)) throw Exception(u"XMLGram.RegisterClass - Class already registered " + tag);
  auto* cls = new TXMLInstructionClass;
  cls->ClassName = ClassName;
  cls->Create = std::move(Create);
  r.classes->AddObject(tag, cls);
  if (!r.tagUnion.empty()) r.tagUnion += u" | ";
  r.tagUnion += tag;
}

const TXMLInstructionClass* FindInstructionClass(const WideString& Tag) {
  Registry& r = Ready();
  std::lock_guard<std::recursive_mutex> hold(r.lock);
  return FindIn(r, Tag);
}

WideString InstructionTagUnion() {
  Registry& r = Ready();
  std::lock_guard<std::recursive_mutex> hold(r.lock);
  return r.tagUnion;
}

std::vector<WideString> InstructionTags() {
  Registry& r = Ready();
  std::lock_guard<std::recursive_mutex> hold(r.lock);
  std::vector<WideString> tags;
  if (r.classes)
    for (int i = 0; i < r.classes->Count(); ++i) tags.push_back(r.classes->Get(i));
  return tags;
}
