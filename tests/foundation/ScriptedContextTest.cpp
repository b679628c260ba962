// Framework objects driven by scripts through the script control: calls by
// name, objects handed back, and the failures of their calls.
#include <gtest/gtest.h>

#include <memory>

#include "foundation/XMLContext.h"
#include "platform/script/ScriptControl.h"
#include "tests/common/Exceptions.h"

namespace {

TScriptControl& NewControl(std::unique_ptr<TScriptControl>& holder) {
  holder = std::make_unique<TScriptControl>();
  holder->SetAllowUI(false);
  holder->SetLanguage(u"JScript");
  return *holder;
}

using testsupport::MessageOf;

TEST(ScriptControl, ScriptsCallFrameworkObjectsByName) {
  std::unique_ptr<TScriptControl> holder;
  TScriptControl& control = NewControl(holder);
  TComPtr<IXMLContext> ctx(new TXMLHashMap());
  TComPtr<IXMLContext> other(new TXMLHashMap());
  other->SetValue(u"merged", u"yes");
  control.AddObject(u"Context", ctx.get(), true);
  control.AddObject(u"Other", other.get());
  control.AddCode(
      u"function Fill(n) { Context.SetValue('a', n); Context.setvalue('b', 'x' + Context.GetValue('a'));"
      u"  Context.Merge(Other); SetValue('direct', Context.IndexOf('b')); return Context.GetCount(); }"
      u"function Read() { return Context.Values('b') + '/' + GetValue('direct'); }");
  EXPECT_EQ(control.Run(u"Fill", {Variant(int32_t(12))}).ToInteger(), 4);
  EXPECT_EQ(ctx->GetValue(u"a"), u"12");
  EXPECT_EQ(ctx->GetValue(u"merged"), u"yes");
  EXPECT_EQ(control.Run(u"Read").ToString(), u"x12/1");
  // An object handed back by a call is a script object again.
  EXPECT_EQ(control.Eval(u"Context.Clone().GetValue('merged')").ToString(), u"yes");
  EXPECT_EQ(control.Eval(u"'GetValue' in Context").ToBool(), true);
  EXPECT_EQ(control.Eval(u"'Nothing' in Context").ToBool(), false);
  EXPECT_EQ(MessageOf<EOleException>([&] { control.AddObject(u"Context", ctx.get()); }),
            u"An object named 'Context' has already been added");
}

TEST(ScriptControl, FailedCallsOfFrameworkObjectsCarryTheirDescriptions) {
  std::unique_ptr<TScriptControl> holder;
  TScriptControl& control = NewControl(holder);
  TComPtr<IXMLContext> ctx(new TXMLHashMap());
  control.AddObject(u"Context", ctx.get());
  EXPECT_EQ(MessageOf<EOleException>([&] { control.Eval(u"Context.GetName(99)"); }), u"List index out of bounds (99)");
  EXPECT_EQ(control.Error().Description, u"List index out of bounds (99)");
  EXPECT_EQ(control.Error().Source, u"JScript runtime error");
}

}  // namespace
