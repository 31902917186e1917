/*
 * Splits a copy of the captured text at newlines; a final newline adds no empty line.
 */
#include "tests/support/console_capture.h"

std::vector<std::string> ConsoleCapture::lines() const
{
    std::vector<std::string> lines;
    std::istringstream in(text_.str());
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}
