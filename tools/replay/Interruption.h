#pragma once
// SIGINT, SIGTERM, SIGHUP and SIGQUIT to a replay: a thread of the supervisor waits for them; on
// one, the child processes running (the launch, the continuous baseline) are killed at once, and
// the replay ends as any failed replay ends, through the same unwinding, so that its temporary
// folders (the launches' work folder, the emulator's key folder) and any output not yet complete
// go with it. The process then ends by the signal it was sent, SIGQUIT with no core dump. Once the
// outputs are complete a stop no longer acts: the replay ends as it would have without it.
#include <sys/types.h>

namespace quorvel::replay::interruption {

/// Blocks the four signals in this thread (the threads started later inherit that) and starts
/// the thread that waits for them. Call once, before any other thread starts.
void watch();

/// The signal that asked the replay to stop; 0 when none did, or once its outputs are complete.
int requested();

/// The replay's outputs are complete (in place under their names): a stop asked from now on, or
/// asked and not yet acted on, no longer ends the replay, which ends with its own status.
void outputsComplete();

/// posix_spawn of a child process (a launch, the baseline), with the signals' default handling
/// and the four signals blocked until the child has its own handling of them in place
/// (quitWithoutCoreDump()), kept in the list of the processes a stop kills. After a stop nothing
/// is started: ECANCELED.
int spawn(pid_t* pid, const char* path, char* const argv[], char* const envp[]);

/// The child process has been waited for (`status` as waitpid gave it, when it did): a stop no
/// longer kills that process id. When one of the four signals ended it and reached this process
/// too, as one sent to the process group does, the stop is recorded by the time this returns, so
/// that the replay ends as stopped rather than as failed by that child.
void ended(pid_t pid, int status = 0);

/// When a stop was asked: ends this process by that signal (its exit status tells the shell so).
void endIfRequested();

/// For the child processes (a launch, the baseline), before anything else: SIGQUIT, which reaches
/// them with the replay when it is typed at the terminal, ends them as it would, with no core
/// dump; then the four signals they started with blocked are unblocked, so that one sent at their
/// start acts now, and what they start later (threads, processes) does not inherit them blocked.
void quitWithoutCoreDump();

/// The environment variable of the test hook below, and the longest a process waits at a hold.
constexpr const char* kTestHoldVariable = "QUORVEL_TEST_HOLD";
constexpr int kTestHoldLimitSeconds = 60;

/// A test hook, for a signal that comes at a given point of a process of the replay. With
/// QUORVEL_TEST_HOLD=DIR in its environment, and only when DIR holds a file named `point` (made
/// by the test beforehand), the process makes the file DIR/POINT-PID, says on stderr that it is
/// held, and waits until that file is gone, kTestHoldLimitSeconds at most. The points: "launch"
/// and "baseline" (a child process at its start, before quitWithoutCoreDump()), "written" (the
/// replay once its outputs are complete).
void holdIfAsked(const char* point);

}  // namespace quorvel::replay::interruption
