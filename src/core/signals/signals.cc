/*
 * Turns termination signals into ordinary function calls: one shared set feeds both the thread's
 * mask and sigwait, so the signals blocked are exactly those waited for.
 */
#include "core/signals/signals.h"

#include <pthread.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "log/log.h"

namespace qn::core_signals {
namespace {

std::mutex g_mu;
bool g_subscribed = false;  // guarded by g_mu

}  // namespace

sigset_t StandardSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

Error BlockStandardSignals() {
  sigset_t set = StandardSignals();
  // Adds to the thread's mask, keeping signals already blocked; failure comes back as the return
  // value, not in errno.
  int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr);
  if (rc != 0) return Error(fmt::format("pthread_sigmask: {}", std::strerror(rc)));
  return Error();
}

Error IgnoreBrokenPipe() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  if (::sigaction(SIGPIPE, &sa, nullptr) != 0) {
    return Error(fmt::format("sigaction(SIGPIPE): {}", std::strerror(errno)));
  }
  return Error();
}

int WaitForStandardSignal() {
  sigset_t set = StandardSignals();
  for (;;) {
    int sig = 0;
    int rc = sigwait(&set, &sig);
    if (rc == 0) return sig;
    if (rc != EINTR) log::Panicf("sigwait: {}", std::strerror(rc));
  }
}

void HandleStandardSignals(Handler handler) {
  {
    // The scope frees the lock before the endless loop; held longer, it would leave a second
    // caller waiting forever instead of reaching the panic.
    std::lock_guard lock(g_mu);
    if (g_subscribed) log::Panicf("HandleStandardSignals called twice");
    g_subscribed = true;
  }
  Error err = BlockStandardSignals();
  if (!err.ok()) log::Panicf("{}", err.message());
  for (;;) handler(WaitForStandardSignal());
}

}  // namespace qn::core_signals
