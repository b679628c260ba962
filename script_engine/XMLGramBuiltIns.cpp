// The instruction classes of the script engine. The registry runs
// RegisterBuiltInInstructions once, before its first use, and registers the
// classes in the fixed order of the tags (GenID, Block, Assign, Cache,
// ResetCache, CheckConstraints, Copy, Invoke, Import, Match, SelectNode,
// Transform, XMLUpdate, Case, Switch, KInsert, KUpdate, KDelete, K2Insert,
// DBBatch, DBExtract, File, FileBatch, FileExtract, HTTPInvoke, SoapInvoke,
// Progress, SMTP, Messenger, CIExtract, LibInvoke, COMInvoke, Chart).
// A call from here is what links an instruction's code into the program.
#include "script_engine/HTTPInvoke.h"
#include "script_engine/TavrikGenID.h"
#include "script_engine/XMLGram.h"
#include "script_engine/XMLInstrAssign.h"
#include "script_engine/XMLInstrCache.h"
#include "script_engine/XMLInstrCase.h"
#include "script_engine/XMLInstrChart.h"
#include "script_engine/XMLInstrConstraints.h"
#include "script_engine/XMLInstrDBExtract.h"
#include "script_engine/XMLInstrData.h"
#include "script_engine/XMLInstrFile.h"
#include "script_engine/XMLInstrInvoke.h"
#include "script_engine/XMLInstrK.h"
#include "script_engine/XMLInstrLibInvoke.h"
#include "script_engine/XMLInstrMatch.h"
#include "script_engine/XMLInstrMessenger.h"
#include "script_engine/XMLInstrProgress.h"
#include "script_engine/XMLInstrSMTP.h"
#include "script_engine/XMLInstrSoapInvoke.h"
#include "script_engine/XMLSearch.h"

void RegisterBuiltInInstructions() {
  RegisterClass<TGenID>();
  RegisterClass<TBlock>();
  RegisterClass<TAssign>();
  RegisterClass<TCache>();
  RegisterClass<TResetCache>();
  RegisterClass<TCheckConstraints>();
  RegisterClass<TCopy>();
  RegisterClass<TInvoke>();
  RegisterClass<TImport>();
  RegisterClass<TMatch>();
  RegisterClass<TSelectNode>();
  RegisterClass<TTransform>();
  RegisterClass<TXMLUpdate>();
  RegisterClass<TCase>();
  RegisterClass<TSwitch>();
  RegisterClass<TKInsert>();
  RegisterClass<TKUpdate>();
  RegisterClass<TKDelete>();
  RegisterClass<TK2Insert>();
  RegisterClass<TDBBatch>();
  RegisterClass<TDBExtract>();
  RegisterClass<TFile>();
  RegisterClass<TFileBatch>();
  RegisterClass<TFileExtract>();
  RegisterClass<THTTPInvoke>();
  RegisterClass<TSoapInvoke>();
  RegisterClass<TProgress>();
  RegisterClass<TSMTP>();
  RegisterClass<TMessenger>();
  RegisterClass<TCIExtract>();
  RegisterClass<TLibInvoke>();
  RegisterClass<TCOMInvoke>();
  RegisterClass<TChart>();
}
