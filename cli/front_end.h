// The command-line front end: its commands, and what the host seam binding
// (cli/posix_host.cpp, cli/windows_host.cpp) calls back into while the
// update logic runs on the front end's only thread.
#pragma once
#include <cstdint>

#include "cli/options.h"

// --- the commands; each returns the process's exit code (cli/exit_codes.h) ---
int RunListCommand();
int RunUpdateCommand(const UpdateOptions& options);
void PrintHelp();
void PrintVersion();

// --- called by the host seam binding ---

// HostRequestRepaint: prints what changed in the status log.
void EchoStatusLog();

// HostSleep, after each sleep. While no adapter is open (the logic waits for
// one, or sits between devices) a stop request ends the run here, and so does
// the adapter wait's time limit under --once. Returns when neither applies.
void CheckWhileIdle();

// HostAskQuestion: "Update another device?" on the terminal, or Yes at once
// under --yes. Returns kHostAnswerYes for Yes, 7 for No.
int AskOperator(const char* text);

// HostPostCommand: the worker's Exit command (after a No) ends the run with
// success; other commands mean nothing here.
void CommandPosted(uint32_t command);

// Ends the run: ends a live line on the terminal, flushes and exits with
// `code`. Never returns.
[[noreturn]] void FinishRun(int code);

// --- what each host binding provides beside the seam ---

// Ctrl+C (and SIGTERM, SIGHUP) call RequestStop() (link/stop_request.h), nothing else.
void InstallStopSignals();

// Standard output is a terminal: the live line is redrawn in place.
bool StdoutIsTerminal();

// At the end of the question's input: returns once a stop request has come,
// or after the moment the console may take to make it (Windows: Ctrl+C ends
// the console read before the control handler runs; POSIX: at once, the
// signal handler has run before the read returns).
void AwaitStopAfterEndOfInput();

// Standard input is a terminal: what the operator types shows by itself.
bool StdinIsTerminal();

// The program's name as the operator types it ("lormix", "lormix-cli").
const char* ProgramName();

// The one line (after "lormix: ") that says the adapters cannot be listed and
// what to check on this platform: the udev rule on Linux, the driver on Windows.
const char* AdapterAccessAdvice();
