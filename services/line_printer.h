#pragma once
// The program's lines on standard error:
//
//   NAME: <text>
//
// NAME the program's own ("oculet", or what its start sets: "oculet-hub"), whichever library
// or thread prints. Each line is written in one call, so that lines from the libraries'
// threads (libmicrohttpd, libnats, libmosquitto) never interleave with the window's.

#include <QString>

#include <ostream>
#include <string>

// The name that begins the lines; set once, at the program's start, before any thread.
const char* lineProgram();
void setLineProgram(const char* name);

// "NAME: text\n".
std::string programLine(const std::string& text);
// Prints programLine(text) on out (standard error unless a test says otherwise).
void printLine(const std::string& text, std::ostream& out);
void printLine(const std::string& text);
void printLine(const QString& text);
