/*
 * Runs Xvfb as a child process, lets it choose a free display and reads the number back through a
 * pipe. start() forks and waits for that line, which also tells that the server is up; the
 * destructor ends the child and reaps it.
 */
#include "tests/support/xserver.h"

#include <QElapsedTimer>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tb::test {

namespace {

constexpr int kStartTimeoutMs = 20000;
constexpr int kStopTimeoutMs = 5000;

} // namespace

XServer::XServer(QSize screenSize) : size(screenSize) {}

XServer::~XServer()
{
    // Also covers a failed fork: kill() with -1 would signal every process it may.
    if (pid <= 0)
        return;
    ::kill(pid, SIGTERM);
    QElapsedTimer clock;
    clock.start();
    // 0 means that the child still runs.
    while (::waitpid(pid, nullptr, WNOHANG) == 0) {
        if (clock.elapsed() > kStopTimeoutMs) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            break;
        }
        ::usleep(10000);
    }
}

bool XServer::start(QString& error)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        error = QStringLiteral("pipe: %1").arg(errno);
        return false;
    }
    const QByteArray screen = QByteArray::number(size.width()) + 'x' +
                              QByteArray::number(size.height()) + QByteArrayLiteral("x24");
    const pid_t parent = ::getpid();
    pid = ::fork();
    if (pid < 0) {
        error = QStringLiteral("fork: %1").arg(errno);
        return false;
    }
    if (pid == 0) {
        // The server ends with the test, however the test ends.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before prctl() took effect, no signal would come; a changed parent id
        // shows that.
        if (::getppid() != parent)
            ::_exit(127);
        ::close(fds[0]);
        const int fd = ::dup(fds[1]); // without O_CLOEXEC, for the server
        const QByteArray fdText = QByteArray::number(fd);
        ::execlp("Xvfb", "Xvfb", "-displayfd", fdText.constData(), "-screen", "0",
                 screen.constData(), "-nolisten", "tcp", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    QByteArray number;
    QElapsedTimer clock;
    clock.start();
    // The number may come in pieces, so only the newline ends it. When Xvfb cannot be run, the
    // pipe closes and read() returns 0, which ends the wait early.
    while (!number.endsWith('\n') && clock.elapsed() < kStartTimeoutMs) {
        pollfd wait{fds[0], POLLIN, 0};
        if (::poll(&wait, 1, 100) <= 0)
            continue;
        char chunk[32];
        const ssize_t got = ::read(fds[0], chunk, sizeof chunk);
        if (got <= 0)
            break;
        number.append(chunk, static_cast<qsizetype>(got));
    }
    ::close(fds[0]);
    if (!number.endsWith('\n')) {
        error = QStringLiteral("Xvfb did not report its display");
        return false;
    }
    // "99" and a newline become ":99".
    name = ':' + number.trimmed();
    return true;
}

} // namespace tb::test
