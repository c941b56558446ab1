// Text from outside the program (file names, serial numbers, port names, lines
// of an input file) made safe to print: a message stays one line and no
// terminal control sequence gets through.
#pragma once

#include <string>

// Control characters become escapes: "\n", "\r", "\t", "\x1b" and so on for
// the C0 controls and DEL, "\u0085" for the C1 controls written as UTF-8, and
// "\x9b" for each byte that is not part of valid UTF-8 (a lone 0x9B is a CSI
// on 8-bit terminals). Printable text, UTF-8 included, passes unchanged.
// With `keepLineBreaks` the line feed (and the tab) stays as it is: for
// output that is several lines on purpose.
std::string EscapedText(const std::string& text, bool keepLineBreaks = false);
