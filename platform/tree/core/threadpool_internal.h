// Hooks of the thread pool for the rest of libtreecore.
#pragma once
#include <functional>

namespace treecore {

// When called on a worker of the pool, keeps `after` to run on that worker
// once the current item's routine has returned, and returns true; elsewhere
// returns false and keeps nothing. Used to unload a module from outside the
// module's own code.
bool RunAfterCurrentItem(std::function<void()> after);

// Queues a function as work of the pool; false when the pool refuses it.
bool ScheduleFunction(std::function<void()> work);

}  // namespace treecore
