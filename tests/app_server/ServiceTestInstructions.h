// A test instruction for the service tests.
//
// <Write Name="A" Element="Total" Value="Ctx" Fail="1"/>: writes "run:A" to
// the step list, appends Element to its output holding the context value
// named by Value, and with Fail="1" then raises EConvertError "failed A".
#pragma once

#include <string>
#include <vector>

std::vector<std::string>& ServiceSteps();
void RegisterServiceTestInstructions();

// An installed script-engine application with the given init parameters
// (and no hooks); Uninstall puts the previous one back.
void InstallTestInitParams(const std::vector<std::pair<std::u16string, std::u16string>>& params);
void UninstallTestInitParams();
