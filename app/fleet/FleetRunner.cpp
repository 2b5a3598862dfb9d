/*
 * FleetRunner: Updater child processes, their output and logs, read-backs,
 * retries, waits for other processes, and Ctrl+C.
 */
#include "FleetRunner.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>

#include "DeviceUpdateLock.h"
#include "FleetErrors.h"
#include "FleetReport.h"
#include "FleetView.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

const char kBusyText[] = "is being updated by another process";
const int kPollMs = 200;      // the loop looks at Ctrl+C, waiting devices and read-backs this often
const int kRecheckMs = 10000; // a device another process let go has this long to answer

std::atomic<int> s_interrupts{0}; // Ctrl+C (or SIGTERM) received

void onInterrupt(int) {
    s_interrupts.fetch_add(1);
}

// One output stream of a child, split into lines.
struct Stream {
    int fd = -1;          // read end, -1 once closed
    std::string buffer;   // what came after the last newline
    const char* tag = ""; // how its lines are marked in the log
};

struct Job {
    // An Updater run, or a reading of the device by a child of this program
    // (after its update, after another process let it go).
    enum Kind { Update, Verify, Recheck };
    Kind kind = Update;
    FleetDevice* device = nullptr;
    pid_t pid = -1;
    Stream out, err, progress; // standard output, standard error, progress lines
    std::string stage = "starting";
    int percent = -1;
    std::string lastError; // its last error line
    bool busy = false;     // it found the device being updated by another process
    Clock::time_point started;
    FILE* log = nullptr; // the attempt's log file, or null
    // A reading's outcome, from its line "read BUILD VERSION" (none: the device did not answer).
    bool answered = false;
    uint32_t build = 0;
    std::string version;
};

void closeStream(Stream& stream) {
    if (stream.fd >= 0) close(stream.fd);
    stream.fd = -1;
}

// "2026-12-14T03:25:25.123Z"
std::string preciseUtc() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    struct tm utc {};
    gmtime_r(&now.tv_sec, &utc);
    char text[48];
    size_t n = strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    snprintf(text + n, sizeof text - n, ".%03ldZ", now.tv_nsec / 1000000);
    return text;
}

void logLine(Job& job, const char* tag, const std::string& line) {
    if (!job.log) return;
    fprintf(job.log, "%s %s %s\n", preciseUtc().c_str(), tag, line.c_str());
    fflush(job.log);
}

void closeLog(Job& job) {
    if (job.log) fclose(job.log);
    job.log = nullptr;
}

// The attempt's log file, named in its record; a log that cannot be made is said once in the record.
void openLog(const FleetRunSettings& settings, Job& job, const std::vector<std::string>& args) {
    if (settings.logDir.empty()) return;
    FleetDevice& d = *job.device;
    std::string path = settings.logDir + "/" + d.SerialText() + "-" + settings.runStamp + "-" +
                       std::to_string(d.attempts.size()) + ".log";
    job.log = fopen(path.c_str(), "we");
    FleetAttempt& attempt = d.attempts.back();
    if (!job.log) {
        attempt.log = "";
        return;
    }
    attempt.log = path;
    std::string command;
    for (const std::string& arg : args)
        command += (command.empty() ? "" : " ") + arg;
    logLine(job, "run", command);
}

// The Updater run that updates the job's device.
std::vector<std::string> updaterArgs(const FleetRunSettings& settings, const FleetDevice& d) {
    char router[16];
    snprintf(router, sizeof router, "%08X", d.router);
    std::vector<std::string> args = {settings.updater, "-U", "-d", d.SerialText(), "-b", std::to_string(d.target)};
    if (d.router) args.insert(args.end(), {"-r", router});
    args.insert(args.end(), {"-i", settings.storeRoot, "-u", settings.sources.serverURL});
    if (!settings.trustFile.empty()) args.insert(args.end(), {"-TRUST", settings.trustFile});
    return args;
}

// The reading of the job's device by a child of this program (FleetReadBackCommand).
std::vector<std::string> readBackArgs(const FleetRunSettings& settings, const FleetDevice& d, int waitMs) {
    char router[16], address[32];
    snprintf(router, sizeof router, "%08X", d.router);
    in_addr ip{};
    ip.s_addr = d.ipAddress;
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &ip, text, sizeof text);
    snprintf(address, sizeof address, "%s:%u", d.ipAddress ? text : "-", d.ipPort);
    return {settings.self,
            kFleetReadBackCommand,
            d.SerialText(),
            d.transport.empty() ? "USB" : d.transport,
            router,
            std::to_string(d.busAddress),
            address,
            std::to_string(d.target),
            std::to_string(waitMs),
            settings.sources.store,
            settings.sources.serverURL};
}

// Starts the job's child; false (with the reason in failure) when it cannot.
bool spawn(const FleetRunSettings& settings, Job& job, std::vector<std::string> args, std::string& failure) {
    int out[2], err[2], progress[2];
    if (pipe2(out, O_CLOEXEC) != 0) return failure = strerror(errno), false;
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(out[0]), close(out[1]);
        return failure = strerror(errno), false;
    }
    if (pipe2(progress, O_CLOEXEC) != 0) {
        close(out[0]), close(out[1]), close(err[0]), close(err[1]);
        return failure = strerror(errno), false;
    }
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(&arg[0]);
    argv.push_back(nullptr);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (strncmp(*e, "ORVANE_PROGRESS_FD=", 19) != 0) env.push_back(*e);
    env.push_back("ORVANE_PROGRESS_FD=3");
    std::vector<char*> envp;
    for (std::string& entry : env)
        envp.push_back(&entry[0]);
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Nothing to read from a terminal that may go away.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_adddup2(&actions, progress[1], 3);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A session of its own: a Ctrl+C or a hang-up at the terminal is the
    // runner's to pass on. SIGPIPE stays ignored, as the runner has it: were
    // the runner killed, the update still ends instead of dying mid-flash on
    // its next line of output.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF);
    int spawned = posix_spawn(&job.pid, args[0].c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    close(out[1]), close(err[1]), close(progress[1]);
    if (spawned != 0) {
        close(out[0]), close(err[0]), close(progress[0]);
        failure = "cannot run " + args[0] + ": " + strerror(spawned);
        return false;
    }
    job.out = {out[0], "", "out"};
    job.err = {err[0], "", "err"};
    job.progress = {progress[0], "", "progress"};
    job.started = Clock::now();
    if (job.kind == Job::Update) openLog(settings, job, args);
    return true;
}

// A line from one of the child's streams.
void take(Job& job, Stream& stream, const std::string& line) {
    if (line.empty()) return;
    if (&stream == &job.progress) {
        if (line == "begin" || line == "end")
            job.percent = line == "begin" ? 0 : -1;
        else if (line.compare(0, 8, "percent ") == 0)
            job.percent = atoi(line.c_str() + 8);
        return;
    }
    logLine(job, stream.tag, line);
    if (job.kind != Job::Update) {
        // "read BUILD VERSION" from a reading that got an answer.
        if (&stream == &job.out && line.compare(0, 5, "read ") == 0) {
            char version[32] = {0};
            unsigned long build = 0;
            if (sscanf(line.c_str() + 5, "%lu %31s", &build, version) == 2 && build <= 0xFFFFFFFFul) {
                job.answered = true;
                job.build = static_cast<uint32_t>(build);
                job.version = version;
            }
        }
        return;
    }
    if (&stream == &job.out) {
        job.stage = PlainLine(line);
    } else {
        job.lastError = line;
        if (line.find(kBusyText) != std::string::npos) job.busy = true;
    }
}

// Reads what is there; false once the stream has ended.
bool drain(Job& job, Stream& stream) {
    char bytes[4096];
    ssize_t n = read(stream.fd, bytes, sizeof bytes);
    if (n < 0 && errno == EINTR) return true;
    if (n <= 0) {
        if (!stream.buffer.empty()) take(job, stream, stream.buffer);
        stream.buffer.clear();
        closeStream(stream);
        return false;
    }
    stream.buffer.append(bytes, static_cast<size_t>(n));
    size_t at;
    while ((at = stream.buffer.find('\n')) != std::string::npos) {
        std::string line = stream.buffer.substr(0, at);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // A progress bar redraws its line with carriage returns: the last drawing counts.
        size_t cr = line.rfind('\r');
        if (cr != std::string::npos) line = line.substr(cr + 1);
        take(job, stream, line);
        stream.buffer.erase(0, at + 1);
    }
    return true;
}

// Updates with the same key cannot run at once: a device behind a router
// has its router's, any other device its own.
uint32_t routeKey(const FleetDevice& device) {
    return device.router ? device.router : device.serial;
}

// Whether two updates may not run at once: one router serves one host at a
// time, and two devices on USB ports the host does not name could both come
// back as DEADDEAD loaders that nothing tells apart.
bool conflict(const FleetDevice& a, const FleetDevice& b) {
    return routeKey(a) == routeKey(b) || (!a.usbPortKnown && !b.usbPortKnown);
}

// Starts reading the device again in a child; false when it cannot start.
bool startReading(const FleetRunSettings& settings, Job& job, Job::Kind kind, int waitMs) {
    job.kind = kind;
    job.answered = false;
    job.percent = -1;
    job.out = job.err = job.progress = Stream();
    std::string failure;
    return spawn(settings, job, readBackArgs(settings, *job.device, waitMs), failure);
}

} // namespace

int FleetReadBackMain(int argc, char** argv) {
    if (argc != 11) return 2;
    FleetDevice device;
    FleetSources sources;
    device.serial = static_cast<uint32_t>(strtoul(argv[2], nullptr, 16));
    device.transport = argv[3];
    device.router = static_cast<uint32_t>(strtoul(argv[4], nullptr, 16));
    device.busAddress = static_cast<uint16_t>(strtoul(argv[5], nullptr, 10));
    std::string address = argv[6]; // "A.B.C.D:PORT", or "-:0"
    size_t colon = address.rfind(':');
    in_addr ip{};
    if (colon != std::string::npos && inet_pton(AF_INET, address.substr(0, colon).c_str(), &ip) == 1) {
        device.ipAddress = ip.s_addr;
        device.ipPort = static_cast<uint16_t>(strtoul(address.c_str() + colon + 1, nullptr, 10));
    }
    uint32_t expected = static_cast<uint32_t>(strtoul(argv[7], nullptr, 10));
    int waitMs = atoi(argv[8]);
    sources.store = argv[9];
    sources.serverURL = argv[10];
    uint32_t build = 0;
    std::string version;
    if (ReadBack(sources, device, expected, waitMs, build, version)) printf("read %u %s\n", build, version.c_str());
    return 0;
}

bool RunUpdates(const FleetRunSettings& settings, std::vector<FleetDevice*>& chosen, FleetView& view) {
    struct sigaction handler {
    }, oldInt{}, oldTerm{};
    handler.sa_handler = onInterrupt;
    sigemptyset(&handler.sa_mask);
    sigaction(SIGINT, &handler, &oldInt);
    sigaction(SIGTERM, &handler, &oldTerm);
    s_interrupts = 0;

    // Each change of a device's state is written to the journal and counted in the view's totals.
    auto journal = [&]() {
        int done = 0, failed = 0, updating = 0;
        for (const FleetDevice* d : chosen) {
            if (d->state == FleetState::Updating)
                updating++;
            else if (d->state != FleetState::Waiting)
                done++;
            if (d->state != FleetState::Updating && d->state != FleetState::Waiting && FleetStateFails(d->state))
                failed++;
        }
        view.Totals(done, failed, updating, static_cast<int>(chosen.size()));
        return !settings.changed || settings.changed();
    };
    std::deque<FleetDevice*> queue(chosen.begin(), chosen.end());
    std::map<FleetDevice*, Clock::time_point> waiting; // for another process's update, until then
    std::vector<std::unique_ptr<Job>> running;
    int passedOn = 0; // Ctrl+Cs passed on to the running updates
    bool stopped = false, journalLost = false;
    while (!queue.empty() || !waiting.empty() || !running.empty()) {
        int interrupts = s_interrupts.load();
        if ((interrupts > 0 || journalLost) && !stopped) {
            stopped = true;
            view.Line(journalLost ? "Stopping: the journal cannot be written; no more updates start, the running "
                                    "ones finish."
                                  : "Stopping: no more updates start; the running ones finish (Ctrl+C again stops "
                                    "them).");
        }
        if (interrupts > 1 && passedOn < interrupts - 1) {
            for (auto& job : running)
                if (job->kind == Job::Update) kill(-job->pid, SIGINT); // the child's own group, and only that
            passedOn = interrupts - 1;
        }
        if (stopped && (!queue.empty() || !waiting.empty())) {
            for (FleetDevice* device : queue)
                device->SetState(FleetState::NotDone, "the run stopped before its update started", "interrupted");
            for (auto& entry : waiting)
                entry.first->SetState(FleetState::NotDone, "the run stopped while another process was updating it",
                                      "interrupted");
            queue.clear();
            waiting.clear();
            journal();
        }
        // Devices another process let go are read again; those it kept too long are given up.
        for (auto it = waiting.begin(); it != waiting.end();) {
            FleetDevice& device = *it->first;
            if (DeviceUpdateLock::Busy(settings.sources.store, device.serial)) {
                if (Clock::now() < it->second) {
                    ++it;
                    continue;
                }
                device.SetState(FleetState::Busy,
                                "another process was updating it for longer than " +
                                    std::to_string(settings.lockWaitSeconds) + " s (--lock-wait)",
                                "busy");
                view.Finished(device, false, device.why, false);
                it = waiting.erase(it);
                if (!journal()) journalLost = true;
                continue;
            }
            std::unique_ptr<Job> job(new Job);
            job->device = &device;
            job->stage = "reading it again";
            if (startReading(settings, *job, Job::Recheck, kRecheckMs))
                running.push_back(std::move(job));
            else
                queue.push_front(&device); // its own update will find out
            it = waiting.erase(it);
        }
        // --jobs bounds the updates; a reading only waits for its device to come back, and
        // still holds its device (and router) against another update.
        auto updating = [&] {
            return std::count_if(running.begin(), running.end(),
                                 [](const std::unique_ptr<Job>& job) { return job->kind == Job::Update; });
        };
        while (!stopped && updating() < settings.jobs) {
            // The next device that no running update conflicts with (a router
            // takes one host at a time; USB devices without a named port go one by one).
            auto next = std::find_if(queue.begin(), queue.end(), [&](const FleetDevice* candidate) {
                return std::none_of(running.begin(), running.end(), [&](const std::unique_ptr<Job>& job) {
                    return conflict(*job->device, *candidate);
                });
            });
            if (next == queue.end()) break;
            FleetDevice* device = *next;
            queue.erase(next);
            if (DeviceUpdateLock::Busy(settings.sources.store, device->serial)) {
                // Another process updates it now: no attempt of ours.
                waiting.emplace(device, Clock::now() + std::chrono::seconds(settings.lockWaitSeconds));
                view.Waiting(*device);
                continue;
            }
            std::unique_ptr<Job> job(new Job);
            job->device = device;
            FleetAttempt attempt;
            attempt.started = UtcNow();
            device->attempts.push_back(attempt);
            // The journal says "updating" before the update starts: no update runs that it does not tell of.
            device->SetState(FleetState::Updating, "its update starts");
            if (!journal()) {
                device->attempts.pop_back();
                device->SetState(FleetState::NotDone, "the journal could not be written, so its update was not started",
                                 "interrupted");
                journalLost = true;
                break;
            }
            std::string failure;
            if (!spawn(settings, *job, updaterArgs(settings, *device), failure)) {
                FleetAttempt& a = device->attempts.back();
                a.category = "start";
                a.code = 127;
                a.error = failure;
                device->SetState(FleetState::Failed, failure, "start");
                view.Finished(*device, false, failure, false);
                if (!journal()) journalLost = true;
                continue;
            }
            device->SetState(FleetState::Updating, "its update runs");
            view.Started(*device, static_cast<int>(device->attempts.size()));
            running.push_back(std::move(job));
        }
        // Output of every running child, then their ends.
        std::vector<pollfd> fds;
        std::vector<std::pair<Job*, Stream*>> owners;
        for (auto& job : running)
            for (Stream* stream : {&job->out, &job->err, &job->progress})
                if (stream->fd >= 0) {
                    fds.push_back({stream->fd, POLLIN, 0});
                    owners.push_back({job.get(), stream});
                }
        if (!running.empty() || !waiting.empty()) poll(fds.data(), fds.size(), kPollMs);
        for (size_t i = 0; i < fds.size(); ++i)
            if (fds[i].revents) {
                Job& job = *owners[i].first;
                drain(job, *owners[i].second);
                view.Progress(*job.device, job.stage, job.percent);
            }
        for (auto it = running.begin(); it != running.end();) {
            Job& job = **it;
            FleetDevice& device = *job.device;
            if (job.out.fd >= 0 || job.err.fd >= 0 || job.progress.fd >= 0) {
                ++it;
                continue;
            }
            int status = 0;
            pid_t ended;
            do
                ended = waitpid(job.pid, &status, 0);
            while (ended < 0 && errno == EINTR);
            if (job.kind != Job::Update) {
                bool runsTarget = job.answered && job.build == device.target;
                if (job.kind == Job::Verify) {
                    FleetAttempt& a = device.attempts.back();
                    if (job.answered) {
                        device.buildAfter = job.build;
                        device.versionAfter = job.version;
                    }
                    if (runsTarget) {
                        a.succeeded = true;
                        device.SetState(FleetState::Updated, "runs build " + std::to_string(device.target));
                        view.Finished(device, true, "", false);
                    } else {
                        a.category = job.answered ? "verify" : "not_back";
                        a.code = job.answered ? aErrVersion : aErrNotFound;
                        a.error = job.answered ? "came back on build " + std::to_string(job.build) + ", not build " +
                                                     std::to_string(device.target)
                                               : "did not come back after its update";
                        device.SetState(FleetState::Unconfirmed, a.error, a.category);
                        view.Finished(device, false, a.error, false);
                    }
                } else if (runsTarget && device.resumed && !device.attempts.empty()) {
                    // The update the journal's run started went on after that run stopped, and ended well.
                    device.buildAfter = job.build;
                    device.versionAfter = job.version;
                    device.attempts.back().succeeded = true;
                    device.SetState(FleetState::Updated, "runs build " + std::to_string(device.target) +
                                                             " (its update ended after the run stopped)");
                    view.Finished(device, true, "", false);
                } else if (runsTarget) {
                    device.buildAfter = job.build;
                    device.versionAfter = job.version;
                    device.SetState(FleetState::Current,
                                    "runs build " + std::to_string(device.target) + " (another process updated it)");
                    view.Line(device.SerialText() + ": " + device.why);
                } else if (stopped) {
                    device.SetState(FleetState::NotDone, "the run stopped before its update started", "interrupted");
                } else {
                    queue.push_front(&device);
                }
                if (!journal()) journalLost = true;
                it = running.erase(it);
                continue;
            }
            double seconds = std::chrono::duration<double>(Clock::now() - job.started).count();
            FleetAttempt& a = device.attempts.back();
            a.seconds = seconds;
            bool exited = ended == job.pid && WIFEXITED(status);
            int code = exited ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : 255;
            logLine(job, "end",
                    exited ? "exit status " + std::to_string(code)
                           : std::string("ended by signal ") + strsignal(WTERMSIG(status)));
            closeLog(job);
            if (job.busy) {
                device.attempts.pop_back(); // another process's update, not a failure of this one
                device.SetState(FleetState::Waiting, "another process is updating it");
                view.Waiting(device);
                waiting.emplace(&device, Clock::now() + std::chrono::seconds(settings.lockWaitSeconds));
            } else if (exited && code == 0) {
                device.seconds += seconds;
                // Counted once the device has been read back on its new build.
                job.stage = "reading the build back";
                view.Progress(device, job.stage, -1);
                if (startReading(settings, job, Job::Verify, settings.readBackMs)) {
                    ++it;
                    continue;
                }
                a.category = "start";
                a.code = 127;
                a.error = "could not read the device back";
                device.SetState(FleetState::Unconfirmed, a.error, a.category);
                view.Finished(device, false, a.error, false);
            } else {
                device.seconds += seconds;
                a.code = code;
                if (!job.lastError.empty()) {
                    a.error = PlainLine(job.lastError);
                    a.category = CategoryOf(job.lastError);
                } else {
                    a.error = WIFSIGNALED(status) ? std::string("ended by signal ") + strsignal(WTERMSIG(status))
                                                  : "exit status " + std::to_string(code);
                    a.category = WIFSIGNALED(status) ? "interrupted" : "other";
                }
                bool again = !stopped && static_cast<int>(device.attempts.size()) <= settings.retries;
                device.SetState(again ? FleetState::Waiting : FleetState::Failed, a.error, a.category);
                view.Finished(device, false, a.error, again);
                if (again) queue.push_back(&device);
            }
            if (!journal()) journalLost = true;
            it = running.erase(it);
        }
    }
    sigaction(SIGINT, &oldInt, nullptr);
    sigaction(SIGTERM, &oldTerm, nullptr);
    return !stopped;
}
