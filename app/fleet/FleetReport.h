/*
 * FleetReport: the fleet as a table (orvane-fleet status) and as JSON (the
 * update's report: one object per device).
 */
#ifndef APP_FLEET_FLEETREPORT_H
#define APP_FLEET_FLEETREPORT_H

#include <cstdio>
#include <string>
#include <vector>

#include "FleetDevice.h"

// One row per device: serial, model, route, version, build, newest in the
// store, newest on the server, and whether it needs an update.
void PrintStatus(FILE* out, const std::vector<FleetDevice>& devices, bool serverReached);

// {"devices": [{"serial": ..., ...}, ...]} of the chosen devices.
std::string ReportJson(const std::vector<const FleetDevice*>& devices);

// Replaces path with the report whole, or leaves it as it was: 0, or an errno.
int WriteReport(const std::string& path, const std::string& json);

#endif
