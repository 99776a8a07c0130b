#include "media/childprocess.h"

#include <QProcess>

#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>

namespace tb {

void dieWithParent(QProcess& process)
{
    const pid_t parent = ::getpid();
    process.setChildProcessModifier([parent] {
        // Runs in the child between fork and exec: only async-signal-safe
        // calls here.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The parent may have died before the line above took effect.
        if (::getppid() != parent)
            ::_exit(1);
    });
}

void dieWithParentWritingTo(QProcess& process, int outputFd)
{
    const pid_t parent = ::getpid();
    process.setChildProcessModifier([parent, outputFd] {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent || ::dup2(outputFd, STDOUT_FILENO) < 0)
            ::_exit(1);
    });
}

} // namespace tb
