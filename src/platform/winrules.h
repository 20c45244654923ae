// The rules by which a command becomes a Windows process: recognising a command for the command
// interpreter, the verbatim command line, the C runtime's argument quoting and splitting, the
// environment block and the program search. Plain code, built and tested on every platform.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace platform::win {

// The last element of argv when argv is a command for cmd.exe: at least three elements, the
// first naming cmd or cmd.exe (any case, any path), then only /d and /s switches (any case, any
// number), then /c, then the command text. Otherwise nullopt.
std::optional<std::string> cmdShellLine(const std::vector<std::string>& argv);

// The raw command line that hands lastArg to the interpreter unchanged:
// cmd.exe /d /s /c "<lastArg>".
std::string verbatimShellLine(const std::string& lastArg);

// One argument quoted so that the C runtime splits it back unchanged: empty as "", quoted
// when it holds a blank, tab, line feed, vertical tab or double quote; inside quotes the
// backslashes before a quote and at the end are doubled and the quote escaped.
std::string quoteArg(std::string_view arg);

// The arguments quoted and joined by single blanks.
std::string commandLine(const std::vector<std::string>& argv);

// Splits a command line as the C runtime splits the arguments after the program name.
std::vector<std::string> splitCommandLine(std::string_view line);

// The environment block's entries: of entries whose names are equal ignoring case only the
// last stays, in its place; entries named like one of withheld (ignoring case) are left out;
// SYSTEMROOT=systemRoot is added when no SYSTEMROOT remains. An entry with a NUL character is an
// error.
base::Result<std::vector<std::string>> mergeEnvironment(
    std::vector<std::string> entries, std::string_view systemRoot,
    const std::vector<std::string>& withheld = {});

// True when program, a path as the program search resolved it, names a batch file: its
// extension is .bat or .cmd in any case. Trailing dots and blanks, which Windows drops from a
// file name, are not counted, so "x.bat. " is a batch file too.
bool isBatchFile(std::string_view program);

// cmd.exe runs a batch file and reads the whole command line with its own rules, not the C
// runtime's: no quoting keeps it from acting on & | < > ^ ( ) % ! " or a line break in an
// argument. The start of a batch file whose arguments (after the program) hold one of them is
// refused with an error that names the argument; for other programs, and for a batch file with
// harmless arguments, the result is ok.
base::Status checkBatchArguments(std::string_view program, const std::vector<std::string>& argv);

// The program to start. A bare name is searched in the absolute directories of pathValue
// (separated by ';', quotes allowed), trying it as given when it has an extension and then with
// each extension of pathextValue (default .com;.exe;.bat;.cmd); the current directory is never
// searched. A name with a drive, backslash or slash is used as that path, relative to dir when
// it is relative and dir is set. fileExists tells whether a regular file exists at a path.
base::Result<std::string> searchPath(const std::string& program, std::string_view pathValue,
                                     std::string_view pathextValue, const std::string& dir,
                                     const std::function<bool(const std::string&)>& fileExists);

}  // namespace platform::win
