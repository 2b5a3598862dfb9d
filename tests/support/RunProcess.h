/*
 * RunProcess: runs a program to completion and captures what it printed.
 * End-to-end tests use it to drive the real binaries.
 */
#ifndef TESTS_RUNPROCESS_H
#define TESTS_RUNPROCESS_H

#include <string>
#include <vector>

struct ProcessResult {
    std::string out; // standard output
    std::string err; // standard error
    int status = -1; // exit status, or -1 when it did not exit normally
    bool timedOut = false;
};

// Runs argv[0] with argv; env entries "NAME=value" are added to the environment.
// A run that outlives timeoutSeconds is killed (it is our own child) and reported.
ProcessResult RunProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                         int timeoutSeconds = 60, const std::string& input = "");

// A fresh directory under the system's temporary directory, removed by the destructor.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return m_path; }
    std::string operator/(const std::string& name) const { return m_path + "/" + name; }

  private:
    std::string m_path;
};

std::string ReadFileText(const std::string& path);
void WriteFileText(const std::string& path, const std::string& text);

#endif
