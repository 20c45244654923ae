// The console of the agent: output sink, standard input, and the console-process probe.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

// Installs the console sink of base (each line in one write to standard error; on Windows
// WriteConsoleW when standard error is a console, the UTF-8 bytes otherwise). POSIX: also
// ignores SIGPIPE, so that a closed standard error is a failed write, not the end of the agent.
void installConsole();

// Puts the C runtime's standard output and error into binary mode, so that bytes written with
// stdio pass as they are (Windows' text mode turns each "\n" into "\r\n"). Nothing on POSIX.
void binaryStandardStreams();

// True when standard output (error) is a terminal: on Windows a console window.
bool standardOutputIsTerminal();
bool standardErrorIsTerminal();

// Reads up to size bytes of console input as UTF-8; 0 at the end of input or on an error.
std::size_t readInput(char* buf, std::size_t size);

// The number of processes attached to the agent's console (room for two identifiers).
// POSIX: 1 when the agent leads the session of its controlling terminal, else 0.
std::uint32_t consoleProcessCount();

// Waits until a line was entered on the input handle directly (not through any buffer) or the
// input ended. What was typed is dropped.
void waitForEnter();

}  // namespace platform
