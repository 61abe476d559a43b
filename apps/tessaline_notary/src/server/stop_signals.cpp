// POSIX: one thread waits for the signals with sigwait(), so that stopping
// runs as ordinary code, not in a signal handler. Windows: the console's
// control handler, which the system calls on a thread of its own.
#include "server/stop_signals.h"

#include <atomic>
#include <mutex>

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#include <signal.h>

#include <thread>
#endif

namespace tessaline::server {

#ifdef _WIN32

namespace {
std::mutex handler_mutex;
std::function<void()> handler_stop;  // the one watcher's, while it lives

BOOL WINAPI on_control(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_SHUTDOWN_EVENT: {
      std::function<void()> stop;
      {
        std::lock_guard lock(handler_mutex);
        stop = std::move(handler_stop);
        handler_stop = nullptr;
      }
      if (stop) stop();
      return TRUE;
    }
    default:
      return FALSE;
  }
}
}  // namespace

struct StopSignals::State {};

StopSignals::StopSignals(std::function<void()> stop) : state_(std::make_unique<State>()) {
  {
    std::lock_guard lock(handler_mutex);
    handler_stop = std::move(stop);
  }
  SetConsoleCtrlHandler(on_control, TRUE);
}

StopSignals::~StopSignals() {
  SetConsoleCtrlHandler(on_control, FALSE);
  std::lock_guard lock(handler_mutex);
  handler_stop = nullptr;
}

#else

struct StopSignals::State {
  sigset_t signals;
  std::thread watcher;
};

StopSignals::StopSignals(std::function<void()> stop) : state_(std::make_unique<State>()) {
  sigemptyset(&state_->signals);
  sigaddset(&state_->signals, SIGTERM);
  sigaddset(&state_->signals, SIGINT);
  // SIGUSR2 ends the watcher when the server stopped for another reason.
  sigaddset(&state_->signals, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &state_->signals, nullptr);
  state_->watcher = std::thread([signals = state_->signals, stop = std::move(stop)] {
    int received = 0;
    while (sigwait(&signals, &received) != 0) {
    }
    if (received != SIGUSR2) stop();
  });
}

StopSignals::~StopSignals() {
  pthread_kill(state_->watcher.native_handle(), SIGUSR2);
  state_->watcher.join();
}

#endif

}  // namespace tessaline::server
