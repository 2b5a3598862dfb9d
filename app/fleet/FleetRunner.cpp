/*
 * FleetRunner: Updater child processes, their output, retries and Ctrl+C.
 */
#include "FleetRunner.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>

#include "DeviceUpdateLock.h"
#include "FleetView.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

const char kBusyText[] = "is being updated by another process";
const int kPollMs = 200; // the loop looks at Ctrl+C and at waiting devices this often

std::atomic<int> s_interrupts{0}; // Ctrl+C (or SIGTERM) received

void onInterrupt(int) {
    s_interrupts.fetch_add(1);
}

// One output stream of a child, split into lines.
struct Stream {
    int fd = -1;        // read end, -1 once closed
    std::string buffer; // what came after the last newline
};

struct Job {
    FleetDevice* device = nullptr;
    pid_t pid = -1;
    Stream out, err, progress; // standard output, standard error, progress lines
    std::string stage = "starting";
    int percent = -1;
    std::string lastError; // its last error line
    bool busy = false;     // it found the device being updated by another process
    Clock::time_point started;
};

void closeStream(Stream& stream) {
    if (stream.fd >= 0) close(stream.fd);
    stream.fd = -1;
}

// Starts Updater for the job's device; false (with the reason in failure) when it cannot.
bool spawn(const FleetRunSettings& settings, Job& job, std::string& failure) {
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
    FleetDevice& d = *job.device;
    char router[16];
    snprintf(router, sizeof router, "%08X", d.router);
    std::vector<std::string> args = {settings.updater, "-U", "-d", d.SerialText(), "-b", std::to_string(d.target)};
    if (d.router) args.insert(args.end(), {"-r", router});
    args.insert(args.end(), {"-i", settings.storeRoot, "-u", settings.serverURL});
    if (settings.allowUnsigned) args.push_back("-UNSIGNED");
    if (!settings.trustFile.empty()) args.insert(args.end(), {"-TRUST", settings.trustFile});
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
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_adddup2(&actions, progress[1], 3);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A group of its own: a Ctrl+C at the terminal is the runner's to pass on.
    posix_spawnattr_setpgroup(&attributes, 0);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);
    int spawned = posix_spawn(&job.pid, settings.updater.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    close(out[1]), close(err[1]), close(progress[1]);
    if (spawned != 0) {
        close(out[0]), close(err[0]), close(progress[0]);
        failure = "cannot run " + settings.updater + ": " + strerror(spawned);
        return false;
    }
    job.out.fd = out[0];
    job.err.fd = err[0];
    job.progress.fd = progress[0];
    job.started = Clock::now();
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
    } else if (&stream == &job.out) {
        job.stage = line;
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

} // namespace

bool RunUpdates(const FleetRunSettings& settings, std::vector<FleetDevice*>& chosen, FleetView& view) {
    struct sigaction handler {
    }, oldInt{}, oldTerm{};
    handler.sa_handler = onInterrupt;
    sigemptyset(&handler.sa_mask);
    sigaction(SIGINT, &handler, &oldInt);
    sigaction(SIGTERM, &handler, &oldTerm);
    s_interrupts = 0;

    std::deque<FleetDevice*> queue(chosen.begin(), chosen.end());
    std::vector<FleetDevice*> waiting; // for another process's update of the device
    std::vector<std::unique_ptr<Job>> running;
    int passedOn = 0; // Ctrl+Cs passed on to the running updates
    bool stopped = false;
    while (!queue.empty() || !waiting.empty() || !running.empty()) {
        int interrupts = s_interrupts.load();
        if (interrupts > 0 && !stopped) {
            stopped = true;
            view.Line("Stopping: no more updates start; the running ones finish (Ctrl+C again stops them).");
        }
        if (interrupts > 1 && passedOn < interrupts - 1) {
            for (auto& job : running)
                kill(-job->pid, SIGINT); // the child's own group, and only that
            passedOn = interrupts - 1;
        }
        if (stopped) {
            for (FleetDevice* device : queue)
                device->result = "not done";
            for (FleetDevice* device : waiting)
                device->result = "not done";
            queue.clear();
            waiting.clear();
        }
        // Devices whose lock came free go first again.
        for (auto it = waiting.begin(); it != waiting.end();) {
            if (DeviceUpdateLock::Busy(settings.store, (*it)->serial)) {
                ++it;
                continue;
            }
            queue.push_front(*it);
            it = waiting.erase(it);
        }
        while (!stopped && static_cast<int>(running.size()) < settings.jobs) {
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
            std::unique_ptr<Job> job(new Job);
            job->device = device;
            device->attempts++;
            std::string failure;
            if (!spawn(settings, *job, failure)) {
                device->result = "failed";
                device->failure = failure;
                view.Finished(*device, false, failure, false);
                continue;
            }
            view.Started(*device, device->attempts);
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
        if (!fds.empty() || !waiting.empty()) poll(fds.data(), fds.size(), kPollMs);
        for (size_t i = 0; i < fds.size(); ++i)
            if (fds[i].revents) {
                Job& job = *owners[i].first;
                drain(job, *owners[i].second);
                view.Progress(*job.device, job.stage, job.percent);
            }
        for (auto it = running.begin(); it != running.end();) {
            Job& job = **it;
            if (job.out.fd >= 0 || job.err.fd >= 0 || job.progress.fd >= 0) {
                ++it;
                continue;
            }
            int status = 0;
            pid_t ended;
            do
                ended = waitpid(job.pid, &status, 0);
            while (ended < 0 && errno == EINTR);
            FleetDevice& device = *job.device;
            device.seconds += std::chrono::duration<double>(Clock::now() - job.started).count();
            bool updated = ended == job.pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
            if (!updated && job.busy) {
                device.attempts--; // another process's update, not a failure of this one
                view.Waiting(device);
                waiting.push_back(&device);
            } else if (updated) {
                device.result = "updated";
                device.failure.clear();
                view.Finished(device, true, "", false);
            } else {
                std::string failure = job.lastError;
                if (failure.empty())
                    failure = WIFSIGNALED(status) ? std::string("ended by signal ") + strsignal(WTERMSIG(status))
                                                  : "exit status " + std::to_string(WEXITSTATUS(status));
                bool again = !stopped && device.attempts <= settings.retries;
                device.result = "failed";
                device.failure = failure;
                view.Finished(device, false, failure, again);
                if (again) queue.push_back(&device);
            }
            it = running.erase(it);
        }
    }
    sigaction(SIGINT, &oldInt, nullptr);
    sigaction(SIGTERM, &oldTerm, nullptr);
    return !stopped;
}
