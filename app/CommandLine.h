/*
 * CommandLine: filling Parameters from the command line.
 */
#ifndef APP_COMMANDLINE_H
#define APP_COMMANDLINE_H

#include <cstdint>
#include <string>
#include <vector>

#include "Parameters.h"

class UpdaterDisplayInterface;

// The command line's helpers keep their names in a namespace of their own
// (a leading underscore is reserved at global scope).
namespace cli {

// 0 when the command line is acceptable, 1 when any option was rejected.
int _get_params(UpdaterDisplayInterface& display, int argc, char** argv, Parameters& parameters);
// Final validation after a successful parse; accepts everything.
int _validate_params(const Parameters& parameters);

// Base-16 and base-10 readers for option arguments. A text with any other
// character, an empty text, or a value that does not fit in 32 bits gives 0
// (leading zeros are fine). *end is set to where reading stopped: the end of
// the text on success, its start on failure. A null end gives 0.
uint32_t _get_hex_arg(const char* text, const char** end);
uint32_t _get_int_arg(const char* text, const char** end);

// Every option the command line accepts, as typed ("-d", "--help"), in table order
// (the man page and the shell completion are checked against it).
std::vector<std::string> AcceptedOptions();

} // namespace cli

#endif
