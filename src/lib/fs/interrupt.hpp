#pragma once
// Ending an installation on SIGINT, SIGTERM, SIGHUP or SIGQUIT without
// leaving half-made files behind. Work in progress registers what an
// interruption must take away (a partial download, an unpacked archive, a
// clone not yet in place, what a clone filling a folder in place wrote)
// with a `CleanupPath` for as long as the path is unfinished, and what it
// must put back or take away by rules of its own (a repair's registry
// records, a first installation's made files, the records of the versions
// a run completed) with an `OnInterrupt`; the
// command executor registers the programs it runs (`RunningChild`). Once a
// front end called `install_handlers`, each of these signals first ends the
// running programs (the signal handed on to each, to its whole process
// group when it has one of its own; SIGKILL after 10 s) and waits for them,
// and for the threads doing the run's work to stop, then removes every
// registered path (a folder with its tree, or only what it holds), runs
// every registered action (latest first: it then finds the folders the
// unfinished paths were in as the run's own steps left them), flushes
// the log and standard streams, and ends the process by the same signal at
// its default action, so the shell sees it killed by the signal (status 130
// for SIGINT, 143 for SIGTERM) and a script stops. Without the handlers the
// registrations cost a lock and do nothing else.
//
// A path that work still writes into is never removed under it: the
// interruption first asks that work to stop (its `std::stop_source`), and
// waits until the work has let go of the path (it took away what it wrote,
// or it had already finished) before anything else is removed.
//
// The installing thread itself registers as a `Work` while it runs: once an
// interruption has begun it writes nothing more. Each step that writes
// stops at its next stop point (`hold_if_interrupted`, also where a program
// it waited for ended, where a path or a program is registered, and where a
// transfer or an unpacking notices `interrupted`), and waits there for the
// process to end. The interruption removes nothing and runs no action
// before every such thread has stopped (or has let go of its `Work`), 30 s
// at most, as for the writers of registered paths; a thread that has not
// stopped by then leaves everything as it is, with a warning that says so.
//
// The signal handler only writes one byte into a pipe; the removal runs on
// a thread of its own that waits on the pipe, so no handler ever takes a
// lock or allocates. The terminal layer's own handlers (src/cli/term/) put
// the terminal back before they hand the signal on to these.
// Log target "rux::interrupt".

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <stop_token>

namespace rux::interrupt {

/// What an interruption takes away of a registered path: the path itself
/// (a folder with its tree), or only what a folder holds (a folder that was
/// there before and is filled in place: it stays, emptied, its `.git`
/// last, where a clone keeps its mark; anything but a real folder at the
/// path is left alone).
enum class Removal { Path, Contents };

/// A path removed when the process is interrupted while the value lives.
/// Destroying it (or `release`) only forgets the path; it removes nothing.
/// Safe to create and destroy from any thread.
class CleanupPath {
 public:
  explicit CleanupPath(std::filesystem::path path, Removal removal = Removal::Path);
  /// Makes the path with `create` (which returns it) and registers it in one
  /// step as an interruption sees it: one that comes meanwhile waits, then
  /// finds the path registered. `create` must be short, and must neither log
  /// nor register anything itself. Nothing is registered when it throws.
  /// Once an interruption has begun nothing is made, and the calling thread
  /// waits here for it to end the process (a stop point).
  explicit CleanupPath(const std::function<std::filesystem::path()>& create);
  /// A path that the caller's work writes into while the value lives. An
  /// interruption requests `writer` to stop, then waits (30 s at most) for
  /// the work to let go of the path: `release` or the value's end, once the
  /// work has taken away what it wrote itself (then the interruption removes
  /// nothing of it), or once it finished (`finish`). A path still written
  /// into after that is left as it is, with a warning. Once an interruption
  /// has begun nothing more is registered: the calling thread waits here
  /// for the interruption to end the process. After taking away what it
  /// wrote, the work lets go and calls hold_if_interrupted, so that a
  /// stopped clone is never reported as a failure of its own.
  CleanupPath(std::filesystem::path path, Removal removal, std::stop_source writer);
  /// The form above for a path the caller's work makes with `create` (which
  /// returns it): made and registered in one step as an interruption sees
  /// it, so that one that comes meanwhile waits, then finds the path
  /// registered; once an interruption has begun nothing is made, and the
  /// calling thread waits here for it to end the process (a stop point).
  /// `create` as for the one-step form above. Nothing is registered when it
  /// throws.
  CleanupPath(const std::function<std::filesystem::path()>& create, Removal removal, std::stop_source writer);
  ~CleanupPath();
  CleanupPath(const CleanupPath&) = delete;
  CleanupPath& operator=(const CleanupPath&) = delete;

  /// Claims the work on the path as done, as an interruption sees it: false
  /// once one has begun (the work must then stop, take away what it wrote
  /// and let go), true otherwise, and an interruption that comes later
  /// waits for the release and leaves the finished path as it is.
  bool finish();

  /// Forgets the path now (it was renamed into place or removed).
  void release();

 private:
  unsigned long id_ = 0;
};

/// An action run when the process is interrupted while the value lives, on
/// the interruption's thread once the run's `Work` has stopped and the
/// registered paths were removed (a thread that registered no `Work` may
/// still go on meanwhile): it must
/// hold what it needs by value and never wait for that thread, and it must
/// start no program (RunningChild waits there for the process to end). An
/// action that throws is logged, and the next one runs.
class OnInterrupt {
 public:
  explicit OnInterrupt(std::function<void()> action);
  ~OnInterrupt();
  OnInterrupt(const OnInterrupt&) = delete;
  OnInterrupt& operator=(const OnInterrupt&) = delete;

 private:
  unsigned long id_ = 0;
};

/// A program started by the command executor, registered while it runs so
/// that an interruption ends it before it cleans up. `own_group`: the
/// program leads a process group of its own, which the signal reaches whole.
class RunningChild {
 public:
  /// Starts the program with `start` (which returns its process id) and
  /// registers it in one step as an interruption sees it: one that comes
  /// meanwhile waits, then finds the program registered, so no program runs
  /// unseen by it. Once an interruption has begun nothing more is started:
  /// the calling thread waits there for the interruption to end the process.
  /// `start` must be short, and must neither log nor register anything
  /// itself. Nothing is registered when it throws.
  RunningChild(const std::function<pid_t()>& start, bool own_group);
  ~RunningChild();
  RunningChild(const RunningChild&) = delete;
  RunningChild& operator=(const RunningChild&) = delete;

  pid_t pid() const { return pid_; }

 private:
  unsigned long id_ = 0;
  pid_t pid_ = -1;
};

/// The calling thread does the run's work that writes (the installation of
/// the command line) while the value lives: an interruption waits until the
/// thread has stopped at its next stop point (hold_if_interrupted, or where
/// a program, a path or a `Work` is registered) or has let go of the value
/// (30 s at most) before it removes or puts back anything. Made once an
/// interruption has begun, it is a stop point itself. Destroy it on the
/// thread that made it.
class Work {
 public:
  Work();
  ~Work();
  Work(const Work&) = delete;
  Work& operator=(const Work&) = delete;

 private:
  unsigned long id_ = 0;
};

/// While the value lives, the calling thread waits for something other
/// than its own writing (an answer typed on the terminal, another thread's
/// end): an interruption does not wait for it to stop. Its end is a stop
/// point (the thread goes on only when no interruption has begun).
class Waiting {
 public:
  Waiting();
  ~Waiting();
  Waiting(const Waiting&) = delete;
  Waiting& operator=(const Waiting&) = delete;
};

/// Whether `install_handlers` ran in this process.
bool handlers_installed();

/// Whether an interruption has begun: work that writes (a transfer, an
/// unpacking) ends at its next step and its thread stops in
/// hold_if_interrupted.
bool interrupted();

/// A stop point, and the last step before a front end ends the process with
/// its own status: once an interruption has begun, it never returns (the
/// calling thread counts as stopped for the interruption's wait), and the
/// interruption ends the process by the signal after its clean-up. A
/// failure that the clean-up or the interruption caused (a program it ended,
/// a stopped transfer) so neither cuts the removal short nor ends the
/// process as a plain failure, and no step writes after it.
void hold_if_interrupted();

/// Sets what an interruption runs first, before anything of it is written,
/// when its signal came from a key typed on the controlling terminal
/// (Ctrl-C for SIGINT, Ctrl-\ for SIGQUIT), which the terminal may have
/// echoed ("^C") where the next line would start: the front end that
/// writes lines there starts them on a line of their own. Replaces the one
/// set before; `handler` must neither log nor throw.
void set_terminal_key_handler(std::function<void()> handler);

/// Installs the handlers of the four signals for the rest of the process
/// (again: nothing more happens). A signal the process ignores stays
/// ignored. Throws rux::IoError when the pipe or the thread cannot be made.
void install_handlers();

#ifdef RUX_TESTING
namespace testing {
/// How long an interruption waits for writers and `Work` to stop (30 s
/// unless set).
void set_writer_grace(std::chrono::milliseconds grace);
}  // namespace testing
#endif

}  // namespace rux::interrupt
