// Where, line by line, a shell script's commands begin: the lines of an
// owner's script that can be taken out without changing how the lines
// around them are read.
#ifndef TESSKIT_SHELL_LINES_H
#define TESSKIT_SHELL_LINES_H

#include <string>
#include <vector>

// For each line, whether the shell starts reading a new command there, and
// one more for the end of the script. Not so at a line that goes on from
// the one before (a trailing "\", "&&", "||" or "|"), inside a quote left
// open, or in a here-document's text. A reading, not a parser: where it
// cannot tell, it says no.
std::vector<bool> command_starts(const std::vector<std::string>& lines);

#endif
