#pragma once

class QProcess;

namespace tb {

// Makes the child that `process` starts next receive SIGKILL when the thread
// that starts it ends, which includes the death of this program by any
// means. An ffmpeg that outlived us would go on writing into the user's
// folders with nobody left to remove what it wrote.
void dieWithParent(QProcess& process);
// The same, with the child's standard output on `outputFd` (a pipe the caller
// reads itself, without the copies of QProcess's buffering).
void dieWithParentWritingTo(QProcess& process, int outputFd);

} // namespace tb
