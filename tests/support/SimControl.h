/*
 * SimControl: one command on the control socket of the simulator that runs
 * this test (orvane-sim --run puts its path in ORVANE_SIM_CONTROL).
 */
#ifndef TESTS_SIMCONTROL_H
#define TESTS_SIMCONTROL_H

#include <string>

// The answer without its "ok " (so "" for a plain "ok"), or the whole "error ..." line.
std::string Control(const std::string& command);

#endif
