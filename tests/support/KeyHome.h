// A key home of the test process's own (a temporary folder, ORVANE2_KEYS):
// the brokers and clients it runs, and the programs it starts, make and find
// their network keys there, never in the user's own.
#ifndef TESTS_SUPPORT_KEYHOME_H
#define TESTS_SUPPORT_KEYHOME_H

#include <string>

// Made on first use; ORVANE2_KEYS names it from then on.
const std::string& TestKeyHome();

#endif
