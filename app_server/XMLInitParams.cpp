/*
 * Reads a parameter's text from the given context, treating a null context like a blank value, so
 * the table's default applies.
 */
#include "app_server/XMLInitParams.h"

WideString InitParamValue(IXMLContext* Params, const WideString& Name) {
  WideString value = Params ? Params->GetValue(Name) : WideString();
  if (!value.empty()) return value;
  const TSettingInfo* info = FindSetting(Name);
  return info ? WideString(info->Default) : WideString();
}

bool InitParamOn(IXMLContext* Params, const WideString& Name) { return InitParamValue(Params, Name) == u"1"; }
