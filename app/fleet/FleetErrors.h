/*
 * FleetErrors: a failure as the operator reads it and as a machine sorts it.
 * Updater's error lines name library errors as "[25, aErrConnection]"; the
 * operator gets plain words instead, and the report a category beside them.
 *
 * Categories (the report's "category"; names never change meaning):
 *   busy         another process was updating the device
 *   connection   the device (or its router) could not be reached
 *   ambiguous    several units wait in their loaders and nothing tells which is the device
 *   image        the build's image is missing, broken or not for this device
 *   signature    the image's signature is missing or fails
 *   download     the build could not be fetched from the update server
 *   server       the update server did not answer, or does not know the device
 *   transfer     the upgrade protocol failed while writing the device
 *   verify       the update ended, but the device came back on another build
 *   not_back     the update ended, but the device did not come back
 *   interrupted  the update was stopped by a signal (Ctrl+C passed on, or killed)
 *   start        Updater could not be started
 *   other        anything else
 */
#ifndef APP_FLEET_FLEETERRORS_H
#define APP_FLEET_FLEETERRORS_H

#include <string>

#include "aError.h"

// Plain words for a library error ("the device did not answer in time").
std::string PlainError(aErr error);

// An Updater error line with its library error names in plain words.
std::string PlainLine(const std::string& line);

// The category of an Updater error line.
std::string CategoryOf(const std::string& line);

#endif
