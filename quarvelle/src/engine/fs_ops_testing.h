// The crash seam of the file operations, for tests only: end the process
// abruptly (SIGKILL to itself) just before a chosen change of the drive, to
// prove that every such point leaves a folder the next run can finish; or
// let a test change the folder itself just before each change.
//
// Counted operations (each call counts once, whether it then succeeds or
// fails): make_dirs (each folder it creates), open_for_write, create_new_at,
// write_all, full_flush, set_length, rename_path, rename_at, remove_file,
// remove_dir, remove_at, set_mode, and each entry the tree remover
// (empty_tree, remove_tree_at, remove_tree) removes and each folder mode it
// changes. Reads and seeks do not count.
//
// Typical use, in a forked child:
//   testing::arm_crash_after(n);   // n changes are made, the next one kills
//   run_the_operation();           // dies at change n+1 ...
//   _exit(0);                      // ... or gets here when it makes <= n
// With a count too large to reach, the seam only counts:
//   testing::arm_crash_after(INT64_MAX); op(); n = testing::mutations_so_far();
//
// Thread: the counter is atomic, so changes made by several threads are
// counted once each; which thread reaches the fatal one is up to the
// scheduler. Disarmed (the default) every operation pays one relaxed load.
#ifndef QUARVELLE_ENGINE_FS_OPS_TESTING_H_
#define QUARVELLE_ENGINE_FS_OPS_TESTING_H_

#include <cstdint>
#include <functional>

namespace quarvelle::testing {

// Lets `n` (>= 0) further changes happen, then kills the process at the
// next one, before it touches the drive. Resets mutations_so_far() to 0.
void arm_crash_after(int64_t n);

// Turns the seam off; mutations_so_far() keeps its value.
void disarm();

// While armed, calls `fn` just before each change is made (after it is
// counted, on the thread making it), so that a test can change the folder
// at a chosen point; empty: nothing. Set it while no operation runs.
void before_each_change(std::function<void()> fn);

// Changes counted since the last arm_crash_after.
int64_t mutations_so_far();

}  // namespace quarvelle::testing

#endif  // QUARVELLE_ENGINE_FS_OPS_TESTING_H_
