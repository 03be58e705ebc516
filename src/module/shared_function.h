// How the function objects that the exec step creates are reference-counted
// on free-threaded interpreters.
//
// Every call first loads the function object, and each load adds a
// reference. For every thread but the one that created the object that is
// an atomic add on the object's shared count: one cache line that all
// calling threads write, so that small calls from many threads run no
// faster than from one. The interpreter spares the functions it adds from a
// method table (PyModule_AddFunctions) by marking them for deferred
// reference counting; ours are made with PyCMethod_New (their records carry
// METH_STATIC, which that path refuses), so they get the mark here, as
// that path gives it: before the module holds the function, while no other
// thread can see it.
#pragma once

#include <cstdint>

#include "module/compat.h"

namespace fq {

#if FQ_STABLE_ABI

// The stable ABI has no call for the mark (and the object header is
// opaque): the functions keep ordinary counts, on a free-threaded
// interpreter as well. That is the abi3t build's cost for small calls
// made from many threads at once.
inline void share_like_module_functions(PyObject*, PyObject*) noexcept {}

#elif defined(Py_GIL_DISABLED) && PY_VERSION_HEX >= 0x030E0000

// Deferred references on the evaluation stack are not counted. A function
// marked so is freed by the garbage collector once nothing else holds it.
inline void share_like_module_functions(PyObject* /*module*/, PyObject* func) noexcept {
  // Returns 0 when the interpreter declines; the ordinary count then stays.
  (void)PyUnstable_Object_EnableDeferredRefcount(func);
}

#elif defined(Py_GIL_DISABLED) && PY_VERSION_HEX >= 0x030D0000

// 3.13 has no public call for this, and its _PyObject_SetDeferredRefcount
// is not exported, so this does that function's writes to the object
// header. Its 3.13 meaning: the mark plus one extra local reference that
// only the collector takes back (stack loads are still counted). What makes
// such objects cheap to share is that the main interpreter makes every
// marked object immortal when its second thread starts, and from then on
// makes an object immortal as it is marked; sub-interpreters keep them
// collectable.
// Which of the two applies now is read from the module object, which the
// interpreter marked moments ago the same way: an immortal module means an
// immortal function. Nothing between that read and the writes lets the
// world stop, so no immortalizing pass can come in between.
//
// An immortal function keeps its module alive, but that module is itself
// immortal (and its dictionary, which holds the function anyway), so
// nothing is kept that the interpreter would have freed.
inline void share_like_module_functions(PyObject* module, PyObject* func) noexcept {
  constexpr std::uint8_t kGcDeferred = 64;  // the interpreter's _PyGC_BITS_DEFERRED
  // Only a fresh object of this thread's that nothing else references.
  if (!_Py_IsOwnedByCurrentThread(func) || func->ob_ref_shared != 0) return;
  if (_Py_IsImmortal(module)) {
    func->ob_gc_bits |= kGcDeferred;
    PyObject_GC_UnTrack(func);  // immortal objects are not collected
    func->ob_tid = _Py_UNOWNED_TID;
    func->ob_ref_local = _Py_IMMORTAL_REFCNT_LOCAL;
    func->ob_ref_shared = 0;
  } else if (_Py_atomic_load_uint8_relaxed(&module->ob_gc_bits) & kGcDeferred) {
    func->ob_gc_bits |= kGcDeferred;
    func->ob_ref_local += 1;
    func->ob_ref_shared = _Py_REF_QUEUED;
  }
  // A module object without the mark was not made by the interpreter's
  // module constructor; its functions keep ordinary counts.
}

#else

// With a GIL the count is a plain add.
inline void share_like_module_functions(PyObject*, PyObject*) noexcept {}

#endif

}  // namespace fq
