/*
 * FleetReport: the fleet as a table (orvane-fleet status), and the run's
 * report as JSON, which is also its journal: rewritten whole, durably, each
 * time a device's update starts or ends, so that after a crash, a power cut
 * or a lost terminal it tells what each device went through, and --resume
 * continues from it.
 *
 * The report's shape (schema_version 2):
 *   {"schema": "orvane-fleet-report", "schema_version": 2,
 *    "tool": "orvane-fleet", "tool_version": "2.12.0", "command": "update",
 *    "dry_run": false, "run_id": "20261214T032525Z-line-3-4711", "batch": "WO-1187", (batch: --batch)
 *    "host": "line-3", "started": "2026-12-14T03:25:25Z",
 *    "ended": "...",                      (absent while the run goes on)
 *    "complete": true,                    (false while the run goes on, or when it was cut off)
 *    "resumed_from": "FILE",              (a run that continued an earlier one)
 *    "selection": {"build": B | "latest", "allow_older": false, "devices": ["00F1EE01"], "models": ["HubPro3c"]},
 *    "summary": {"devices": 12, "states": {"updated": 9, "newer": 1, ...}, "exit_status": 0},
 *    "devices": [{"serial": "00F1EE01", "model": "HubLite2x4", "transport": "USB",
 *                 "router": "D272031D", "bus_address": 4,          (behind a router only)
 *                 "usb_place": "1-1.2",                            (on USB, where the host names the port)
 *                 "ip": "198.51.100.1:40123",                      (on the network, reached directly)
 *                 "version_before": "2.10.3", "build_before": 99528556, "target_build": 99528558,
 *                 "version_after": "2.11.0", "build_after": 99528558,
 *                 "state": "updated", "reason": "...", "category": "...",   (category: failing states)
 *                 "attempts": [{"started": "...", "seconds": 41.2, "result": "succeeded" | "failed" | "running",
 *                               "category": "transfer", "code": 1, "error": "...", "log": "FILE"}],
 *                 (one "running" attempt at most, the last, of a device "updating": its update has not
 *                  ended, or its device is being read back; a failed one has category, code and error)
 *                 "seconds": 41.2}]}
 * Values that are not known are left out, never written as empty strings.
 */
#ifndef APP_FLEET_FLEETREPORT_H
#define APP_FLEET_FLEETREPORT_H

#include <cstdio>
#include <string>
#include <vector>

#include "FleetDevice.h"
#include "FleetPlan.h"

// 2: an attempt still under way reads "result": "running" (1 called it "failed").
const int kFleetSchemaVersion = 2;

// The run as a whole.
struct FleetRun {
    std::string command = "update"; // "update" or "status"
    bool dryRun = false;
    std::string runId;       // this run's own name ("20261214T032525Z-line-3-4711")
    std::string batch;       // --batch: the work order it belongs to, empty when none
    std::string host;        // this host's name
    std::string started;     // UTC
    std::string ended;       // UTC, empty while the run goes on
    std::string resumedFrom; // the journal this run continues, empty when none
    FleetSelection selection;
    int exitStatus = -1; // -1 while the run goes on
};

// Now, in UTC: "2026-12-14T03:25:25Z".
std::string UtcNow();

// One row per device: serial, model, route, version, build, newest in the
// store, newest on the server, and its state in words.
void PrintStatus(FILE* out, const std::vector<FleetDevice>& devices, bool serverReached);

std::string ReportJson(const FleetRun& run, const std::vector<FleetDevice>& devices);

// Replaces path with the report whole (flushed to the disk before it
// replaces the old one), or leaves it as it was: 0, or an errno.
int WriteReport(const std::string& path, const std::string& json);

// Reads a report written by WriteReport (for --resume): false, with the
// reason, when it is not one.
bool ReadReport(const std::string& text, FleetRun& run, std::vector<FleetDevice>& devices, std::string& error);

// Counts of each state, in the states' order.
std::vector<std::pair<FleetState, int>> CountStates(const std::vector<FleetDevice>& devices);

#endif
