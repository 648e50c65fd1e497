#pragma once
// SIGINT, SIGTERM, SIGHUP and SIGQUIT to a replay: a thread of the supervisor waits for them; on
// one, the child processes running (the launch, the continuous baseline) are killed at once, and
// the replay ends as any failed replay ends, through the same unwinding, so that its temporary
// folders (the launches' work folder, the emulator's key folder) and any output not yet complete
// go with it. The process then ends by the signal it was sent, SIGQUIT with no core dump.
#include <sys/types.h>

namespace quorvel::replay::interruption {

/// Blocks the four signals in this thread (the threads started later inherit that) and starts
/// the thread that waits for them. Call once, before any other thread starts.
void watch();

/// The signal that asked the replay to stop; 0 when none did.
int requested();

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

/// A test hook, for a signal that reaches a child process at its start: with
/// QUORVEL_HOLD_AT_START=DIR in its environment, a child process (`role`: "launch" or
/// "baseline") makes the file DIR/ROLE-PID before quitWithoutCoreDump() and waits until that
/// file is gone.
void holdAtStartIfAsked(const char* role);

}  // namespace quorvel::replay::interruption
