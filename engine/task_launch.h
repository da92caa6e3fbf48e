#pragma once
// Engine tasks are standard asynchronous tasks; their shared futures let a stop task and the owner's
// destructor both wait for the same task.
#include <future>
#include <utility>

namespace valkyn {

template <class F>
std::shared_future<void> launchTask(F&& f)
{
    return std::async(std::launch::async, std::forward<F>(f)).share();
}

} // namespace valkyn
