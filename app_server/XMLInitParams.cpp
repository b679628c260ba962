#include "app_server/XMLInitParams.h"

const TInitParamInfo* FindInitParam(std::u16string_view Name) {
  for (const TInitParamInfo& info : kInitParams)
    if (SameTextW(info.Name, Name)) return &info;
  return nullptr;
}

WideString InitParamValue(IXMLContext* Params, const WideString& Name) {
  WideString value = Params ? Params->GetValue(Name) : WideString();
  if (!value.empty()) return value;
  const TInitParamInfo* info = FindInitParam(Name);
  return info ? WideString(info->Default) : WideString();
}

bool InitParamOn(IXMLContext* Params, const WideString& Name) { return InitParamValue(Params, Name) == u"1"; }
