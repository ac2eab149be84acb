// No C++ exception unwinds through CPython: every function the interpreter
// calls into (tp_new, tp_init, tp_call, methods, getters, module init, and a
// writer's take, which a DocumentSink calls for the interpreter) runs through
// Guarded(), which turns an exception into the Python error and the failure
// value that the entry point's contract has. tp_dealloc, tp_traverse and
// tp_clear only release and visit; nothing in them throws.
#ifndef SPEEDUPS_GUARDED_H_
#define SPEEDUPS_GUARDED_H_

#include <exception>
#include <new>
#include <type_traits>

#include "speedups/speedups.h"

// Runs `body` and returns what it returns. When it throws: MemoryError for
// std::bad_alloc, RuntimeError with the what() text for anything else, and the
// failure value of the entry point (nullptr for a pointer, -1 for an int).
// The try costs nothing while nothing throws, so documents pay nothing for it.
template <class Body>
auto Guarded(Body body) noexcept -> decltype(body()) {
  using Result = decltype(body());
  static_assert(std::is_pointer_v<Result> || std::is_same_v<Result, int>,
                "an entry point fails with nullptr or -1");
  try {
    return body();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "an unknown C++ exception in quendrilax_tools._speedups");
  }
  if constexpr (std::is_pointer_v<Result>) {
    return nullptr;
  } else {
    return -1;
  }
}

template <class Function, Function kFunction>
struct GuardedEntry;

template <class Result, class... Args, Result (*kFunction)(Args...)>
struct GuardedEntry<Result (*)(Args...), kFunction> {
  static Result Call(Args... args) noexcept {
    return Guarded([&] { return kFunction(args...); });
  }
};

// Guard<F>: the function to hand CPython for F, of F's own signature, whose
// body runs F through Guarded(). The tables of a type name each entry point
// as Guard<F>, so that one look at them shows that none is left out.
template <auto kFunction>
constexpr auto Guard = &GuardedEntry<decltype(kFunction), kFunction>::Call;

#endif  // SPEEDUPS_GUARDED_H_
