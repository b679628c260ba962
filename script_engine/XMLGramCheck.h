// The check of a script (an XMLGram file) against the instructions the
// server knows. Each child of the script's root is an instruction or the
// script's Events; each child of a Block is an instruction or one of the
// properties every instruction has (Name, Skip, Events, Trace). Any other
// element is an instruction no one knows, most likely misspelt: the script
// cannot run as written, so the problem is fatal. Instructions nested in
// other instructions are checked the same way wherever they are Blocks;
// the property elements of the other instructions are their own.
#pragma once

#include "foundation/ConfigCheck.h"

// The problems of the script whose root element is Root.
TConfigProblems CheckGramDocument(IXMLCursor* Root, const WideString& FileName);
// The same for a script file; a file that is missing or cannot be read is
// one fatal problem.
TConfigProblems CheckGramFile(const WideString& FileName);
