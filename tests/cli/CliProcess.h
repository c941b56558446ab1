// Runs the real `pellaro` executable as a child process with its standard
// output and standard error in files, for the end-to-end tests.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern char** environ;

inline std::vector<uint8_t> ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::string ReadText(const std::string& path)
{
    const std::vector<uint8_t> bytes = ReadFile(path);
    return std::string(bytes.begin(), bytes.end());
}

struct Finished
{
    int Status = -1;
    std::string Out;
    std::string Err;
};

// Starts PELLARO_EXE with `args`; its output goes to `outPath` and `errPath`.
// -1 when it cannot be started.
inline pid_t StartPellaro(const std::vector<std::string>& args, const std::string& outPath,
                          const std::string& errPath)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> argv{const_cast<char*>(PELLARO_EXE)};
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, PELLARO_EXE, &actions, nullptr, argv.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Waits for the child and reads what it wrote (status 128 + N: killed by signal N).
inline Finished WaitForPellaro(pid_t pid, const std::string& outPath, const std::string& errPath)
{
    Finished f;
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid)
        f.Status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    f.Out = ReadText(outPath);
    f.Err = ReadText(errPath);
    return f;
}
