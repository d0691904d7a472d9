#pragma once

// The application without its window: the state registry, the async runtime, the blocking
// pool and the services the window fills in. The desktop program and the test host build
// one each and give out handles to it.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "core/runtime.hpp"
#include "shell/app_handle.hpp"

namespace nt::store {
class Library;
}

namespace nt::shell {

struct AppCoreOptions {
    std::size_t runtime_threads = Runtime::default_thread_count();
    std::size_t pool_threads = BlockingPool::default_thread_count();
};

class AppCore {
  public:
    explicit AppCore(AppCoreOptions options = {});
    AppCore(const AppCore&) = delete;
    AppCore& operator=(const AppCore&) = delete;
    // Asks the background threads to stop and waits for them. The desktop program ends its
    // process without coming here.
    ~AppCore();

    AppHandle handle() const { return AppHandle(states_, runtime_, services_); }
    StateRegistry& states() const { return *states_; }
    AppServices& services() const { return *services_; }
    Runtime& runtime() const { return runtime_; }
    BlockingPool& blocking_pool() const { return pool_; }

  private:
    std::shared_ptr<StateRegistry> states_;
    std::shared_ptr<AppServices> services_;
    // The pool after the runtime: the destructor stops and joins the runtime, then the pool
    // finishes its queued work while the runtime's loop (no longer run) can still take the
    // results, then the runtime goes.
    mutable Runtime runtime_;
    mutable BlockingPool pool_;
};

// The states every start registers before set-up, in this order: the capture channel, the
// pending opens, the three picked or exported files, the link checker, the preview
// refresher and the lifecycle switches.
void register_startup_states(StateRegistry& states);

// The library record for `db_path`, status opening, registered.
std::shared_ptr<store::Library> register_library(StateRegistry& states,
                                                 const std::filesystem::path& db_path);

}  // namespace nt::shell
