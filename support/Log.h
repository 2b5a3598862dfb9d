/*
 * Log: the application's diagnostic channel.
 *
 * A process-wide printf-style trace whose lines belong to packages, one bit of
 * a 32-bit mask each. A line is written only when its package is active (or is
 * 0, which is always written). "-X" activates packages; main points the output
 * at standard error. Nothing is allocated and an inactive line costs one test.
 */
#ifndef APP_LOG_H
#define APP_LOG_H

#include <cstdio>

// Package bits, named as in the extended usage text.
enum LogPackage : unsigned {
    DEBUG_Always = 0,
    DEBUG_Updater = 0x1,
    DEBUG_History = 0x2,
    DEBUG_Attributes = 0x4,
    DEBUG_DezeFile = 0x8,
    DEBUG_Network_0x10 = 0x10, // the usage text calls it DEBUG_Network too; no line uses it
    DEBUG_ServerComm = 0x20,
    DEBUG_Network = 0x100,
    DEBUG_Network_SR = 0x200,
    DEBUG_Network_FIRM = 0x400,
    DEBUG_NXPSerial = 0x1000,
    DEBUG_NXPSerial_E = 0x2000,
    DEBUG_NXPSerial_SR = 0x4000,
    DEBUG_APP = 0x10000,
    DEBUG_iMXSerial = 0x10000000,
};

class Log {
  public:
    Log() {}
    ~Log() {}

    static void log(unsigned package, const char* format, ...) __attribute__((format(printf, 2, 3)));
    static void SetOutput(FILE* stream) { s_output = stream; }
    static void ActivatePackage(unsigned bits) { s_active |= bits; }
    static void DeactivatePackage(unsigned bits) { s_active &= ~bits; }
    static bool IsActive(unsigned package) { return package == 0 || (package & s_active) != 0; }

  private:
    static unsigned s_active; // active package mask, 0 at start
    static FILE* s_output;    // where lines go; nothing is written while null
};

#endif
