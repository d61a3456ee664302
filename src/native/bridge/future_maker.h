// Making a loop's futures, as its create_future() would.
#pragma once

#include <nanobind/nanobind.h>

namespace vorrel {

/// Makes the futures of one loop. A loop that keeps asyncio's own create_future, which only
/// returns asyncio.Future(loop=loop), gets its futures from the future class directly: the same
/// object, without a Python-level call per operation. Other loops (uvloop, subclasses that
/// override create_future) are asked through their create_future.
class FutureMaker {
public:
    FutureMaker() = default;
    /// Throws std::runtime_error when the loop has no create_future. Interpreter lock held.
    explicit FutureMaker(nanobind::handle loop);

    /// A new pending future; an invalid object with the Python error set on failure.
    nanobind::object make() const;

    void reset();

private:
    nanobind::object callable_;  // the loop's create_future, or the future class
    nanobind::object kwargs_;    // {"loop": loop} when callable_ is the future class
};

}  // namespace vorrel
