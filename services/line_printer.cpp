/*
 * Puts the program's name before each line and writes the line whole to a stream or to standard
 * error.
 */
#include "services/line_printer.h"

#include <cstdio>

namespace {

const char* program = "oculet";

}  // namespace

const char* lineProgram() { return program; }

// Keeps the pointer, not a copy: the name must outlive every later print, as a string literal
// does.
void setLineProgram(const char* name) { program = name; }

std::string programLine(const std::string& text)
{
    return std::string(program) + ": " + text + '\n';
}

void printLine(const std::string& text, std::ostream& out)
{
    out << programLine(text) << std::flush;
}

void printLine(const std::string& text)
{
    const std::string line = programLine(text);
    std::fwrite(line.data(), 1, line.size(), stderr);
}

void printLine(const QString& text) { printLine(text.toLocal8Bit().toStdString()); }
