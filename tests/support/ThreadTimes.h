#pragma once
// What the scheduler counts for the calling thread, so that a test on the real clock can tell
// how long the thread itself was held from how long it waited for a core on a loaded machine.

namespace quorvel::test {

/// The processor time the calling thread has used, in seconds.
double threadCpuSeconds();

/// The time the calling thread has waited on a run queue, ready but without a core, in seconds
/// (the scheduler's count; 0 where the kernel does not keep it).
double runQueueSeconds();

}  // namespace quorvel::test
