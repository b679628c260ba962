/*
 * Hands every caller the same mutable settings object.
 */
#include "platform/win/Locale.h"

TFormatSettings& FormatSettings() {
  // Built on first call, even during static initialisation.
  static TFormatSettings settings;
  return settings;
}
