// Tells the server to stop when the process is asked to: SIGTERM or SIGINT
// on POSIX; Ctrl+C, Ctrl+Break or the console closing on Windows.
#pragma once

#include <functional>
#include <memory>

namespace tessaline::server {

class StopSignals {
 public:
  // `stop` is called at most once, from a thread of the watcher's own (POSIX)
  // or the system's (Windows), and must return promptly. Made before any
  // other thread starts: on POSIX the signals are blocked in the calling
  // thread, and so in every thread it starts afterwards.
  explicit StopSignals(std::function<void()> stop);
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace tessaline::server
