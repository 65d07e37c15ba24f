// Forked children that a test talks to by lines over two pipes (POSIX
// only): the test sends a command, the child answers when it is done, so
// that several processes take their steps in the order the test chooses.
// Every wait is bounded; a child still running when its object goes is
// killed.
#pragma once

#ifndef _WIN32
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

using std::chrono::milliseconds;

// Lines from a descriptor it does not own, each awaited until a deadline.
class LineReader {
public:
    explicit LineReader(int fd) : _fd(fd) {}
    // The next line without its end; nullopt when the writer went (Ended)
    // or time ran out.
    std::optional<std::string> Next(milliseconds timeout)
    {
        const auto end = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (auto at = _buf.find('\n'); at != std::string::npos) {
                std::string line = _buf.substr(0, at);
                _buf.erase(0, at + 1);
                return line;
            }
            if (_ended)
                return std::nullopt;
            const auto left = std::chrono::duration_cast<milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return std::nullopt;
            pollfd p{_fd, POLLIN, 0};
            int r = poll(&p, 1, static_cast<int>(left.count()));
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0)
                return std::nullopt;
            char chunk[4096];
            ssize_t n = read(_fd, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                _ended = true;
            else
                _buf.append(chunk, static_cast<size_t>(n));
        }
    }
    bool Ended() const { return _ended && _buf.find('\n') == std::string::npos; }

private:
    int _fd;
    bool _ended = false;
    std::string _buf;
};

inline bool WriteLine(int fd, const std::string& line)
{
    std::string all = line + "\n";
    for (size_t done = 0; done < all.size();) {
        ssize_t n = write(fd, all.data() + done, all.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// The child's end: commands in, answers out.
class ChildLink {
public:
    ChildLink(int in, int out) : _in(in), _out(out) {}
    // The next command; nullopt when the test went or sent none in time.
    std::optional<std::string> Receive(milliseconds timeout = std::chrono::seconds(120)) { return _in.Next(timeout); }
    void Send(const std::string& line) { WriteLine(_out, line); }

private:
    LineReader _in;
    int _out;
};

class ChildProcess {
public:
    // body runs in the forked child and its result is the child's exit
    // status; the child never returns into the test. Fork only while no
    // other thread runs: what another thread holds stays held in the child.
    explicit ChildProcess(const std::function<int(ChildLink&)>& body)
    {
        // A child that went is a failed write here, not the end of the test.
        signal(SIGPIPE, SIG_IGN);
        int down[2], up[2];
        if (pipe(down) != 0)
            return;
        if (pipe(up) != 0) {
            close(down[0]);
            close(down[1]);
            return;
        }
        fflush(nullptr);
        _pid = fork();
        if (_pid == 0) {
            close(down[1]);
            close(up[0]);
            // Another child's commands stay open while any copy of their
            // pipe's end does.
            for (int fd : TestEnds())
                close(fd);
            int status = 99;
            try {
                ChildLink link(down[0], up[1]);
                status = body(link);
            } catch (const std::exception& e) {
                fprintf(stderr, "child %d: %s\n", static_cast<int>(getpid()), e.what());
            }
            _exit(status);
        }
        close(down[0]);
        close(up[1]);
        if (_pid < 0) {
            close(down[1]);
            close(up[0]);
            return;
        }
        _to = down[1];
        _fromFd = up[0];
        TestEnds().push_back(_to);
        TestEnds().push_back(_fromFd);
        _from.emplace(_fromFd);
    }
    ~ChildProcess()
    {
        Kill();
        Forget(_to);
        Forget(_fromFd);
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool Started() const { return _pid > 0; }
    pid_t Pid() const { return _pid; }
    bool Send(const std::string& line) { return _to >= 0 && WriteLine(_to, line); }
    std::optional<std::string> Receive(milliseconds timeout)
    {
        return _from ? _from->Next(timeout) : std::nullopt;
    }
    // Sends a command and waits for its answer.
    std::optional<std::string> Ask(const std::string& line, milliseconds timeout)
    {
        if (!Send(line))
            return std::nullopt;
        return Receive(timeout);
    }
    // The child's exit status once it ends (its lines not yet read are
    // dropped), 128 + the signal that ended it; -1 when it is still running
    // after timeout, and it is killed then.
    int Wait(milliseconds timeout)
    {
        if (_pid <= 0)
            return -1;
        if (_reaped)
            return _status;
        Forget(_to);
        const auto end = std::chrono::steady_clock::now() + timeout;
        // The answers' pipe ends with the child.
        while (_from && !_from->Ended() && std::chrono::steady_clock::now() < end)
            _from->Next(std::chrono::duration_cast<milliseconds>(end - std::chrono::steady_clock::now()));
        const bool late = _from && !_from->Ended();
        if (late)
            kill(_pid, SIGKILL);
        int status = 0;
        while (waitpid(_pid, &status, 0) < 0 && errno == EINTR) {
        }
        _reaped = true;
        _status = late ? -1 : WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return _status;
    }
    // Waits until the child has stopped (SIGSTOP, raised by itself); false
    // when it ended instead.
    bool WaitStopped()
    {
        if (_pid <= 0 || _reaped)
            return false;
        int status = 0;
        pid_t r;
        while ((r = waitpid(_pid, &status, WUNTRACED)) < 0 && errno == EINTR) {
        }
        if (r == _pid && WIFSTOPPED(status))
            return true;
        _reaped = true;
        _status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return false;
    }
    void Continue() const
    {
        if (_pid > 0 && !_reaped)
            kill(_pid, SIGCONT);
    }
    // SIGKILL, and the child reaped.
    void Kill()
    {
        if (_pid <= 0 || _reaped)
            return;
        kill(_pid, SIGKILL);
        int status = 0;
        while (waitpid(_pid, &status, 0) < 0 && errno == EINTR) {
        }
        _reaped = true;
        _status = 128 + SIGKILL;
    }

private:
    static std::vector<int>& TestEnds()
    {
        static std::vector<int> fds;
        return fds;
    }
    static void Forget(int& fd)
    {
        if (fd < 0)
            return;
        auto& fds = TestEnds();
        fds.erase(std::remove(fds.begin(), fds.end(), fd), fds.end());
        close(fd);
        fd = -1;
    }

    pid_t _pid = -1;
    int _to = -1, _fromFd = -1;
    std::optional<LineReader> _from;
    bool _reaped = false;
    int _status = -1;
};

}  // namespace testsupport
#endif
