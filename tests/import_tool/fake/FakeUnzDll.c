/* A scripted stand-in for the unzip library: UnzDllExec plays a list of
 * callback records set by the test and keeps what the callback answered.
 * Built three times: scripted, with an old version number (FAKE_VERSION),
 * and without UnzDllExec (FAKE_NO_EXEC). */
#include <stdlib.h>
#include <string.h>

#include "import_tool/unzdll/UnzDll.h"

#ifndef FAKE_VERSION
#define FAKE_VERSION 160
#endif
#define EXPORT __attribute__((visibility("default")))
#define MAX_STEPS 64

typedef struct FakeStep {
  int Action;
  int Flag;
  int Number;
  const char* Text;
} FakeStep;

static FakeStep g_steps[MAX_STEPS];
static char g_texts[MAX_STEPS][UNZ_TEXT_SIZE];
static int g_count;
static int g_result;
static UnzCallbackRecord g_answers[MAX_STEPS];
static int g_returns[MAX_STEPS];
static int g_played;
static UnzParams g_params;
static char g_zip[1024], g_dir[1024], g_password[UNZ_TEXT_SIZE], g_spec0[256];

EXPORT void FakeUnzSetScript(const FakeStep* steps, int count, int result) {
  int i;
  if (count > MAX_STEPS) count = MAX_STEPS;
  for (i = 0; i < count; ++i) {
    g_steps[i] = steps[i];
    strncpy(g_texts[i], steps[i].Text ? steps[i].Text : "", UNZ_TEXT_SIZE - 1);
    g_texts[i][UNZ_TEXT_SIZE - 1] = 0;
  }
  g_count = count;
  g_result = result;
  g_played = 0;
}

/* The record as the callback left it, and what it returned. */
EXPORT const UnzCallbackRecord* FakeUnzAnswer(int i, int* returned) {
  if (i < 0 || i >= g_played) return NULL;
  if (returned) *returned = g_returns[i];
  return &g_answers[i];
}
EXPORT int FakeUnzPlayed(void) { return g_played; }

/* The last parameter record, with its texts copied. */
EXPORT const UnzParams* FakeUnzParams(const char** zip, const char** dir, const char** password, const char** spec0) {
  *zip = g_zip;
  *dir = g_dir;
  *password = g_password;
  *spec0 = g_spec0;
  return &g_params;
}

EXPORT uint32_t GetUnzDllVersion(void) { return FAKE_VERSION; }

#ifndef FAKE_NO_EXEC
static void Copy(char* to, size_t size, const char* from) {
  to[0] = 0;
  if (from) {
    strncpy(to, from, size - 1);
    to[size - 1] = 0;
  }
}

EXPORT int32_t UnzDllExec(UnzParams* p) {
  int i;
  g_params = *p;
  Copy(g_zip, sizeof g_zip, p->ZipFileName);
  Copy(g_dir, sizeof g_dir, p->ExtractDir);
  Copy(g_password, sizeof g_password, p->Password);
  Copy(g_spec0, sizeof g_spec0, p->SpecCount > 0 ? p->FileSpecs[0].Spec : NULL);
  for (i = 0; i < g_count; ++i) {
    UnzCallbackRecord r;
    memset(&r, 0, sizeof r);
    r.Caller = p->Caller;
    r.Action = g_steps[i].Action;
    r.Flag = g_steps[i].Flag;
    r.Number = g_steps[i].Number;
    strcpy(r.Text, g_texts[i]);
    g_returns[i] = p->Callback(&r);
    g_answers[i] = r;
    g_played = i + 1;
    if (g_returns[i] != 0) break;
  }
  return g_result;
}
#endif
