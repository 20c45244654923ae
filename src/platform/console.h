// The console of the agent: output sink, standard input, and the console-process probe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <thread>

namespace platform {

// Installs the console sink of base (each line in one write to standard error; on Windows
// WriteConsoleW when standard error is a console, the UTF-8 bytes otherwise). POSIX: also
// ignores SIGPIPE, so that a closed standard error is a failed write, not the end of the agent.
void installConsole();

// For the life of the session the console's output and input code pages are UTF-8 (65001), so
// that cmd and the console programs a command starts write UTF-8 into their pipes instead of
// the OEM code page, and the window has the given title. restoreConsole puts the code pages
// and the title found before back; it runs by itself at the normal end of the program (atexit)
// and is to be called before any quick exit. Both do nothing without a console (and on POSIX).
void startConsoleSession(std::string_view title);
void restoreConsole();

// Starts a thread for writing the console that never takes the session's signals (POSIX:
// interrupt, termination and hang-up are blocked in it), wherever it is started from.
std::thread consoleWriterThread(std::function<void()> fn);

// Puts the C runtime's standard output and error into binary mode, so that bytes written with
// stdio pass as they are (Windows' text mode turns each "\n" into "\r\n"). Nothing on POSIX.
void binaryStandardStreams();

// True when standard output (error, input) is a terminal: on Windows a console window.
bool standardOutputIsTerminal();
bool standardErrorIsTerminal();
bool standardInputIsTerminal();

// Reads up to size bytes of console input as UTF-8; 0 at the end of input or on an error.
std::size_t readInput(char* buf, std::size_t size);

// The number of processes attached to the agent's console (room for two identifiers).
// POSIX: 1 when the agent leads the session of its controlling terminal, else 0.
std::uint32_t consoleProcessCount();

// Waits until a line was entered on the input handle directly (not through any buffer) or the
// input ended. What was typed is dropped.
void waitForEnter();

}  // namespace platform
