/*
 * Asks the operating system whether standard output is a terminal, and how many columns wide it
 * is.
 */
#include "app/Terminal.h"

#include <sys/ioctl.h>
#include <unistd.h>

bool StdoutIsTerminal() { return isatty(STDOUT_FILENO) == 1; }

int TerminalColumns() {
  winsize size{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}
