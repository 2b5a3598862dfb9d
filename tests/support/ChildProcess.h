/*
 * ChildProcess: a program started for a test (a simulator, the update
 * server) whose standard output and error go to a log file. It is stopped by
 * its pid when the object goes, and only that pid.
 */
#ifndef TESTS_CHILDPROCESS_H
#define TESTS_CHILDPROCESS_H

#include <sys/types.h>

#include <string>
#include <vector>

class ChildProcess {
  public:
    ChildProcess(const std::vector<std::string>& argv, const std::string& logPath);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Waits until the log holds a line containing text; returns that line, or "" on time-out.
    std::string WaitForLine(const std::string& text, int timeoutMs = 10000) const;
    std::string Log() const;
    void Stop();
    // Sends SIGINT (a Ctrl+C) and waits up to timeoutMs for the exit: its
    // status, -2 when it was ended by a signal, -1 when it did not end.
    int Interrupt(int timeoutMs = 10000);
    // Waits up to timeoutMs for the child to end by itself: as Interrupt answers.
    int Wait(int timeoutMs);
    pid_t Pid() const { return m_pid; }

  private:
    pid_t m_pid = -1;  // the child, -1 once stopped
    std::string m_log; // where its output goes
};

// The reference update server on a free loopback port, serving a repository.
class UpdateServer {
  public:
    explicit UpdateServer(const std::string& repo, const std::vector<std::string>& extra = {});
    ~UpdateServer();
    const std::string& URL() const { return m_url; }
    std::string Log() const { return m_process.Log(); }
    bool Running() const { return !m_url.empty(); }

  private:
    std::string m_logPath;
    ChildProcess m_process;
    std::string m_url; // http://127.0.0.1:PORT/cgi/u
};

#endif
