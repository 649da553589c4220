// The dict loops of arith_rules (its coefficient arithmetic, arith_coeff.cpp):
// entries walked with the hashes the dict stores, lookups and stores with a
// known hash (a key taken from one dict is never hashed again to look it up
// or store it in another), the walk with the checks a Python loop over a dict
// makes, and the pacing of long loops (which arith_rules.cpp's own loop over
// a list takes too).
#pragma once

#include "rules_python.hpp"

#include "rules_platform.hpp"
#include "support.hpp"

#if RULES_KNOWN_HASH_STORE_INTERNAL
// Exported by the interpreter but declared only in its internal headers.
extern "C" PyAPI_FUNC(int) _PyDict_SetItem_KnownHash(PyObject* mp, PyObject* key, PyObject* item,
                                                     Py_hash_t hash);
#ifdef Py_GIL_DISABLED
extern "C" PyAPI_FUNC(int) _PyDict_GetItemRef_KnownHash_LockHeld(PyDictObject* op, PyObject* key, Py_hash_t hash,
                                                                 PyObject** result);
#endif
#endif

namespace rules {

// One entry of a dict being iterated, held strongly, with its key's hash.
struct DictEntry {
    Ref key;
    Ref value;
    Py_hash_t hash = -1;
};

// Advance over `dict`: true with `entry` filled, false at the end (a walk
// cannot fail).
// Where the dict cannot hand out its stored hashes, the entry's hash is -1
// (fill_hash of arith_coeff.cpp computes it where a loop needs it). The dict
// lends its key and value only until Python code runs, and releasing the
// previous entry may run some (a finalizer, a weakref callback) that empties
// the dict: the new entry is held first.
inline bool next_entry(PyObject* dict, Py_ssize_t* pos, DictEntry& entry) {
    PyObject* key;
    PyObject* value;
#if !RULES_DICT_WALK_WITHOUT_HASH
    Py_hash_t hash;
    if (!_PyDict_Next(dict, pos, &key, &value, &hash)) return false;
#elif defined(Py_GIL_DISABLED)
    // Without the lock the entry is taken under the dict's own: another
    // thread's store may free what the dict lends as soon as it is let go.
    bool found;
    Py_BEGIN_CRITICAL_SECTION(dict);
    found = PyDict_Next(dict, pos, &key, &value);
    if (found) {
        Py_INCREF(key);
        Py_INCREF(value);
    }
    Py_END_CRITICAL_SECTION();
    if (!found) return false;
    Py_hash_t hash = -1;
#else
    if (!PyDict_Next(dict, pos, &key, &value)) return false;
    Py_hash_t hash = -1;
#endif
#ifndef Py_GIL_DISABLED
    Py_INCREF(key);
    Py_INCREF(value);
#endif
    PyObject* old_key = entry.key.exchange(key);
    PyObject* old_value = entry.value.exchange(value);
    Py_XDECREF(old_key);
    Py_XDECREF(old_value);
    entry.hash = hash;
    return true;
}

// Borrowed value under `key`, or null (with an error set if the lookup
// failed). Only for a dict no other thread can reach (one being made).
inline PyObject* dict_get(PyObject* dict, PyObject* key, Py_hash_t hash) {
    return _PyDict_GetItem_KnownHash(dict, key, hash);
}

// The same lookup, a new reference: for a caller's dict, which without the
// lock another thread may change. The value is taken under the dict's lock
// by the lookup made for that; the borrowing one may let go of the lock on
// its way (its lock-free read falls back on a locked one, which suspends
// ours), and what it lends may be freed before it is held.
inline Ref dict_get_ref(PyObject* dict, PyObject* key, Py_hash_t hash) {
#ifdef Py_GIL_DISABLED
    PyObject* value = nullptr;
    Py_BEGIN_CRITICAL_SECTION(dict);
    if (_PyDict_GetItemRef_KnownHash_LockHeld(reinterpret_cast<PyDictObject*>(dict), key, hash, &value) < 0)
        value = nullptr;
    Py_END_CRITICAL_SECTION();
    return Ref::steal(value);
#else
    return Ref::borrow(_PyDict_GetItem_KnownHash(dict, key, hash));
#endif
}

inline int dict_set(PyObject* dict, PyObject* key, PyObject* value, Py_hash_t hash) {
    return _PyDict_SetItem_KnownHash(dict, key, value, hash);
}

// The error of a dict loop whose dict changed size under it.
inline int raise_dict_changed() {
    PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
    return -1;
}

// The error of a dict loop that met more entries than the dict holds: keys
// were removed and added back behind the loop's position, which could
// otherwise keep it going for ever.
inline int raise_dict_keys_changed() {
    PyErr_SetString(PyExc_RuntimeError, "dictionary keys changed during iteration");
    return -1;
}

// Long loops in C never reach the interpreter's own checks: every so many
// steps they run the signal handlers (a KeyboardInterrupt stops them between
// two entries, as it would stop a Python loop), every so many milliseconds
// let other threads run, and raise an exception another thread has sent
// theirs. The loops hold every object they use and re-check their dicts after
// each step, as a Python loop over a dict does, so letting another thread or
// the interpreter's pending work in between two steps is as safe as it is
// there.
class LoopPacer {
public:
    // In a loop that counts its steps from 1: pauses at every kSteps-th.
    // 0 to go on; -1 with the error of a signal handler, or the exception
    // sent to the thread, set.
    static int at(Py_ssize_t step) { return (step & (kSteps - 1)) != 0 ? 0 : pause(); }
    // In a loop each of whose steps does `work` steps' worth (an outer loop
    // whose inner loops may be too short to reach a pause of their own).
    int after(Py_ssize_t work) {
        if ((budget_ -= work) > 0) return 0;
        budget_ = kSteps;
        return pause();
    }

private:
    // At a few microseconds a step, about 20 ms between two checks at worst;
    // at the cost of a float loop's step, well under one.
    static constexpr Py_ssize_t kSteps = 1024;
    // A thread waiting for the GIL asks for it only after a whole switch
    // interval (5 ms by default) without being woken; releasing it more often
    // than that would wake the waiter each time and never let it in.
    static constexpr int64_t kOfferNanoseconds = 10'000'000;
#ifdef Py_GIL_DISABLED
    // The eval breaker's bit of a request to stop for a stop-the-world.
    static constexpr uintptr_t kStopRequestBit = uintptr_t{1} << RULES_STOP_REQUEST_EVAL_BREAKER_BIT;
#endif

    RULES_NOINLINE static int pause() {
        if (PyErr_CheckSignals() < 0) return -1;
#ifdef Py_GIL_DISABLED
        // No lock to offer: the other threads run all along. But a thread
        // that stops the world (each collection does) asks every other one to
        // stop, and waits: a request that the interpreter grants between two
        // instructions, a bit of the thread's eval breaker, which a loop in C
        // never passes. A bare detach and attach here would not do: the
        // stopper looks for detached threads only every millisecond, and
        // would seldom find the loop between the two. So when a stop is
        // asked, the piece of bytecode below runs and the interpreter grants
        // it there: it detaches the thread state (suspending the critical
        // sections held) and attaches it again once the world runs on. The
        // loops hold no borrowed object across a pause, and re-check their
        // dicts after it as the builds with the lock do after their offer.
        PyThreadState* thread = PyThreadState_Get();
        if (_Py_atomic_load_uintptr_relaxed(&thread->eval_breaker) & kStopRequestBit) return run_pending_work();
        // A sent exception is read atomically, since the sender writes it so.
        if (_Py_atomic_load_ptr_relaxed(&thread->async_exc) == nullptr) return 0;
        return raise_sent_exception();
#else
        // When the GIL was last offered, by any loop: it is the GIL's holder
        // that reads and writes it.
        int64_t& last_offer = state.last_offer;
        const int64_t now = monotonic_nanoseconds();
        if (now - last_offer >= kOfferNanoseconds) {
            last_offer = now;
            Py_BEGIN_ALLOW_THREADS
            Py_END_ALLOW_THREADS
        }
        // An exception another thread sent this one (PyThreadState_SetAsyncExc,
        // as watchdogs and time-outs cancel work in a thread): it was sent
        // while this thread let go of the lock, here or in code it called.
        if (PyThreadState_Get()->async_exc != nullptr) return raise_sent_exception();
        return 0;
#endif
    }

    // The interpreter raises a sent exception where it checks for pending
    // work between two instructions, which a loop in C never passes; it then
    // clears its own request to look, which, left set, would send every
    // thread down the slow path at every instruction.
#if RULES_ASYNC_EXC_IN_EVAL_BREAKER
    // From 3.13 that request is a bit of the thread's eval breaker, a field
    // of its public state: cleared here as the interpreter clears it, before
    // it takes the exception (the same object, made an instance), with the
    // interpreter's own atomics, as other threads set both.
    RULES_NOINLINE static int raise_sent_exception() {
        constexpr uintptr_t kAsyncExceptionBit = uintptr_t{1} << RULES_ASYNC_EXC_EVAL_BREAKER_BIT;
        PyThreadState* thread = PyThreadState_Get();
        _Py_atomic_and_uintptr(&thread->eval_breaker, ~kAsyncExceptionBit);
        PyObject* sent = static_cast<PyObject*>(_Py_atomic_exchange_ptr(&thread->async_exc, nullptr));
        if (!sent) return 0;
        PyErr_SetNone(sent);
        Py_DECREF(sent);
        return -1;
    }
#else
    // Before 3.13 the request is kept for the whole interpreter, in a part of
    // its state that only the interpreter can clear: a trivial piece of
    // bytecode run here gets there at its first instruction, so the
    // interpreter raises the exception as it would in a Python loop and
    // clears its request.
    RULES_NOINLINE static int raise_sent_exception() {
        if (run_pending_work() < 0) return -1;
        // Not raised there: raise it as the interpreter does.
        PyThreadState* thread = PyThreadState_Get();
        if (PyObject* sent = thread->async_exc) {
            thread->async_exc = nullptr;
            PyErr_SetNone(sent);
            Py_DECREF(sent);
            return -1;
        }
        return 0;
    }
#endif

#if !RULES_ASYNC_EXC_IN_EVAL_BREAKER || defined(Py_GIL_DISABLED)
    // The piece, compiled at its first use and kept (borrowed; null with the
    // error set when it cannot be compiled). Compiled at every pause, it had
    // the interpreter intern its names while other threads' pauses did too,
    // a race of 3.13t's own: one thread compiles it, under a lock.
    static PyObject* pause_code() {
#ifdef Py_GIL_DISABLED
        PyMutex_Lock(&state.compiling_pause_code);
#endif
        if (!constants.pause_code) {
            // (With the lock, compiling may let another thread's pause in,
            // which compiles it too: the first one kept.)
            PyObject* compiled = Py_CompileString("None", "<pause>", Py_eval_input);
            if (constants.pause_code)
                Py_XDECREF(compiled);
            else
                constants.pause_code = compiled;
        }
        PyObject* code = constants.pause_code;
#ifdef Py_GIL_DISABLED
        PyMutex_Unlock(&state.compiling_pause_code);
#endif
        return code;
    }

    // The trivial piece of bytecode (`None`, compiled once) that gets the
    // interpreter to do the work pending for this thread, as it does between
    // two instructions of a Python loop. Whatever else is pending there (a pending call, a
    // scheduled collection, a sent exception) may run too, as it may while
    // the lock is let go. The piece is no code of the user's: tracers,
    // profilers and monitoring tools are not called for it (so none can fail
    // there and be removed), and its entry is taken off the traceback. 0, or
    // -1 with the error raised there.
    RULES_NOINLINE static int run_pending_work() {
        PyObject* code = pause_code();
        Ref names = code ? Ref::steal(PyDict_New()) : Ref();
        if (!names) return -1;
        PyThreadState* thread = PyThreadState_Get();
        suspend_tracing(thread);
        Ref result = Ref::steal(PyEval_EvalCode(code, names.get(), names.get()));
        resume_tracing(thread);
        return result ? 0 : drop_outer_traceback_entry();
    }

    // What the interpreter does around a call of a tracer, so that nothing
    // run meanwhile is traced.
    static void suspend_tracing(PyThreadState* thread) {
#if RULES_TRACING_CALLS
        PyThreadState_EnterTracing(thread);
#elif RULES_TRACING_IN_CFRAME
        ++thread->tracing;
        thread->cframe->use_tracing = 0;
#else
        ++thread->tracing;
        thread->use_tracing = 0;
#endif
    }
    static void resume_tracing(PyThreadState* thread) {
#if RULES_TRACING_CALLS
        PyThreadState_LeaveTracing(thread);
#elif RULES_TRACING_IN_CFRAME
        --thread->tracing;
        thread->cframe->use_tracing = thread->c_tracefunc != nullptr || thread->c_profilefunc != nullptr;
#else
        --thread->tracing;
        thread->use_tracing = thread->c_tracefunc != nullptr || thread->c_profilefunc != nullptr;
#endif
    }

    // The error set leaves the piece of bytecode with the piece's frame as
    // the first entry of its traceback (and what ran in it after that):
    // drop that entry. -1.
    static int drop_outer_traceback_entry() {
#if RULES_RAISED_EXCEPTION
        PyObject* error = PyErr_GetRaisedException();
        Ref tb = Ref::steal(PyException_GetTraceback(error));
        if (tb && PyTraceBack_Check(tb.get())) {
            PyObject* rest = reinterpret_cast<PyObject*>(reinterpret_cast<PyTracebackObject*>(tb.get())->tb_next);
            PyException_SetTraceback(error, rest ? rest : Py_None);
        }
        PyErr_SetRaisedException(error);
#else
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        PyObject* rest = nullptr;
        if (tb && PyTraceBack_Check(tb)) {
            rest = reinterpret_cast<PyObject*>(reinterpret_cast<PyTracebackObject*>(tb)->tb_next);
            Py_XINCREF(rest);
        }
        Py_XDECREF(tb);
        PyErr_Restore(type, value, rest);
#endif
        return -1;
    }
#endif

    Py_ssize_t budget_ = kSteps;
};

// The pause of a loop that counts its steps: LoopPacer::at.
struct PaceBySteps {
    int operator()(Py_ssize_t visited) const { return LoopPacer::at(visited); }
};

// for entry in dict: body(entry), as a Python loop over a dict of `size`
// entries walks it: more entries met than the dict held is an error (keys
// removed and added back behind the position), and each step is first
// paced, `pace(visited)` with the steps counted from 1. The entry is held in
// the caller's `entry`, so the last one stays held for as long as the caller
// keeps it. 0, or -1 with the error of the walk, the pause or the body
// (which returns 0 or -1). The body takes the entry as its argument rather
// than by capture, which lets the compiler keep its fields in registers.
template <class Body, class Pace = PaceBySteps>
inline int for_each_entry(PyObject* dict, Py_ssize_t size, DictEntry& entry, Body&& body, Pace&& pace = Pace{}) {
    Py_ssize_t pos = 0, visited = 0;
    while (next_entry(dict, &pos, entry)) {
        if (++visited > size) return raise_dict_keys_changed();
        if (pace(visited) < 0) return -1;
        if (body(entry) < 0) return -1;
    }
    return 0;
}

}  // namespace rules
