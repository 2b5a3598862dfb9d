/*
 * ChildProcess: fork, exec, log to a file, stop by pid.
 */
#include "ChildProcess.h"
#include "Signing.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "RunProcess.h"

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& logPath) : m_log(logPath) {
    TrustTestKeys();
    m_pid = fork();
    if (m_pid == 0) {
        int fd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        dup2(fd, 1);
        dup2(fd, 2);
        std::vector<char*> args;
        for (const std::string& arg : argv)
            args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
}

ChildProcess::~ChildProcess() {
    Stop();
}

void ChildProcess::Stop() {
    if (m_pid <= 0) return;
    kill(m_pid, SIGTERM);
    for (int i = 0; i < 100; ++i) {
        if (waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
            m_pid = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(m_pid, SIGKILL);
    waitpid(m_pid, nullptr, 0);
    m_pid = -1;
}

int ChildProcess::Interrupt(int timeoutMs) {
    if (m_pid <= 0) return -1;
    kill(m_pid, SIGINT);
    return Wait(timeoutMs);
}

int ChildProcess::Wait(int timeoutMs) {
    if (m_pid <= 0) return -1;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
}

std::string ChildProcess::Log() const {
    return ReadFileText(m_log);
}

std::string ChildProcess::WaitForLine(const std::string& text, int timeoutMs) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        std::string log = Log();
        size_t at = log.find(text);
        if (at != std::string::npos) {
            size_t start = log.rfind('\n', at);
            start = start == std::string::npos ? 0 : start + 1;
            size_t end = log.find('\n', at);
            return log.substr(start, end == std::string::npos ? std::string::npos : end - start);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return "";
}

namespace {

std::string tempLog() {
    char pattern[] = "/tmp/update-server-log-XXXXXX";
    int fd = mkstemp(pattern);
    close(fd);
    return pattern;
}

} // namespace

UpdateServer::UpdateServer(const std::string& repo, const std::vector<std::string>& extra)
    : m_logPath(tempLog()), m_process(
                                [&] {
                                    std::vector<std::string> argv = {UPDATE_SERVER_BIN, "--repo", repo, "--port", "0"};
                                    argv.insert(argv.end(), extra.begin(), extra.end());
                                    return argv;
                                }(),
                                m_logPath) {
    std::string line = m_process.WaitForLine("listening on http://");
    size_t at = line.find("http://");
    if (at != std::string::npos) m_url = line.substr(at);
}

UpdateServer::~UpdateServer() {
    m_process.Stop();
    unlink(m_logPath.c_str());
}
