// What the displays that redraw lines in place need to know of the terminal.
#pragma once

#include <chrono>

// Lines drawn in place are redrawn at most this often: often enough to look
// alive, rarely enough to cost nothing beside the transfer.
constexpr auto kRedrawInterval = std::chrono::milliseconds(100);

// Back to the start of the line, and the line cleared.
constexpr const char* kClearLine = "\r\x1b[2K";

bool StdoutIsTerminal();

// The width of the terminal on standard output; 0 when it does not say.
int TerminalColumns();
