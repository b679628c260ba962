#pragma once
// The standard modules the program ships, in the order collections create
// them (the registry keeps this order, and a name two modules answer is
// answered by the first).

#include <vector>

#include "app_server/XMLModule.h"

std::vector<TModuleClass> StandardModuleClasses();
