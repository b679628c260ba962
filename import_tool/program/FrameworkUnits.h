// The framework's units as the import tool's program initialises them.
//
// The program links every unit of the framework (the subsystems' libraries
// whole, so no unit is left out because nothing of the tool refers to it);
// the units' own start-up work runs as the program starts. What a unit
// fills on first use (the instruction classes, the built-in database
// drivers) is filled here, in the subsystems' building order, before the
// tool's window opens. Nothing starts the framework itself: its
// process-wide state and the application object are a host's to create,
// and the tool does not call the framework.
#pragma once

void InitializeFrameworkUnits();
