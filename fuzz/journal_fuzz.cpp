// Feeds arbitrary text to the reader of orvane-fleet's report (the journal
// --resume continues): whatever it takes must write back and read back the
// same.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "FleetReport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    FleetRun run;
    std::vector<FleetDevice> devices;
    std::string error;
    if (!ReadReport(text, run, devices, error)) return 0;
    FleetRun again;
    std::vector<FleetDevice> reread;
    if (!ReadReport(ReportJson(run, devices), again, reread, error)) abort();
    if (reread.size() != devices.size()) abort();
    for (size_t i = 0; i < devices.size(); ++i)
        if (reread[i].serial != devices[i].serial || reread[i].state != devices[i].state ||
            reread[i].target != devices[i].target || reread[i].attempts.size() != devices[i].attempts.size())
            abort();
    return 0;
}
