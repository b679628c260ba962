/*
 * Prefers the settings table installed at start-up over the inherited fallback.
 */
#include "app_server/XMLApplicationState.h"
#include "foundation/SettingsTable.h"

const TServerSettings& TXMLApplicationState::ServerSettings() {
  return FSettings ? *FSettings : IXMLApplicationServices::ServerSettings();
}
