// The import hooks, the module definition and its slots, the method
// records, and the exec step that puts the functions on the module.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>

#include "module/functions.h"
#include "module/shared_function.h"
#include "platform/aes/engine.h"
#include "platform/fused/fused.h"
#include "platform/sha256/sha256.h"

namespace fq {

namespace {

constexpr int kMethFlags = METH_FASTCALL | METH_KEYWORDS | METH_STATIC;
static_assert(kMethFlags == 0xa2);

// The doc of a method record: the text-signature block (from which the
// interpreter derives __text_signature__), then the docstring. Measures
// when out is null.
template <class F>
constexpr std::size_t write_doc(const F& f, char* out) {
  std::size_t n = 0;
  auto put = [&](std::string_view s) {
    for (char c : s) {
      if (out) out[n] = c;
      ++n;
    }
  };
  put(f.name);
  put("(");
  for (std::size_t j = 0; j < f.nparams; ++j) {
    if (j > 0) put(", ");
    put(f.params[j].name);
    if (f.params[j].optional) put(f.params[j].default_value ? "=True" : "=False");
  }
  put(")\n--\n\n");
  put(f.doc);
  return n;
}

template <std::size_t I>
constexpr auto make_doc() {
  std::array<char, write_doc(kFunction<I>, nullptr) + 1> doc{};
  write_doc(kFunction<I>, doc.data());
  return doc;
}

template <std::size_t I>
inline constexpr auto kDoc = make_doc<I>();

template <std::size_t I>
PyCFunction entry_of() {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&entry<I>));
}

template <std::size_t... I>
std::array<PyMethodDef, sizeof...(I)> make_methods(std::index_sequence<I...>) {
  return {{{kFunction<I>.name, entry_of<I>(), kMethFlags, kDoc<I>.data()}...}};
}

// In registration order, the catalogue's.
std::array<PyMethodDef, kFunctionCount> g_methods = make_methods(std::make_index_sequence<kFunctionCount>{});

// The engines' once-only statics (the CPU probe, the backend choice) are
// made here, before any function of this module exists to be called: a
// static left half-made by a thread that fork() did not copy would hang
// the child in its first call.
void warm_process_statics() noexcept {
  (void)aes::selected();
  (void)aes::compiled();
  (void)sha256::selected();
  (void)sha256::compiled();
  (void)fused::compiled();
  (void)fused::selected();
}

[[gnu::cold]] Text describe_current_error() {
  PyObject* exc = compat::get_raised_exception();
  if (!exc) return "no exception set";
  Text out;
  PyObject* tb = PyException_GetTraceback(exc);
  PyObject* tname = compat::type_display_name(Py_TYPE(exc));
  PyObject* s = tname ? PyUnicode_FromFormat("%U: %S (traceback: %R)", tname, exc, tb ? tb : Py_None) : nullptr;
  Py_XDECREF(tname);
  Py_XDECREF(tb);
  Py_DECREF(exc);
  if (s) {
    const char* u = PyUnicode_AsUTF8AndSize(s, nullptr);
    if (u) out = u;
    Py_DECREF(s);
  }
  PyErr_Clear();
  return out;
}

Result<Done> add_function(PyObject* module, PyMethodDef* def) {
  Ref modname(PyModule_GetNameObject(module));
  if (!modname.get()) return PendingError::fetch();
  Ref func(PyCMethod_New(def, module, modname.get(), nullptr));
  if (!func.get()) return PendingError::fetch();
  Ref name(PyObject_GetAttrString(func.get(), "__name__"));
  if (!name.get()) return PendingError::fetch();
  if (!PyUnicode_Check(name.get())) return PendingError::type_mismatch(name.get(), "str");

  Ref all(PyObject_GetAttrString(module, "__all__"));
  if (!all.get()) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return PendingError::fetch();
    PyErr_Clear();
    Ref fresh(created(PyList_New(0)));
    if (PyObject_SetAttrString(module, "__all__", fresh.get()) < 0) return PendingError::fetch();
    all = std::move(fresh);
  } else if (!PyList_Check(all.get())) {
    return PendingError::type_mismatch(all.get(), "list");
  }
  if (PyList_Append(all.get(), name.get()) < 0)
    fault("could not append __name__ to __all__: " + describe_current_error());
  // Still private to this call until the module holds it.
  share_like_module_functions(module, func.get());
  if (PyObject_SetAttr(module, name.get(), func.get()) < 0) return PendingError::fetch();
  return Done{};
}

int module_exec(PyObject* module) {
  warm_process_statics();
  if (compat::note_interpreter_kind() < 0) return -1;
  Done done;
  const bool ok = guarded<Done>(
      [&]() -> Result<Done> {
        if (!module) return PendingError::fetch();
        if (!PyModule_Check(module)) return PendingError::type_mismatch(module, "module");
        // Before any function exists to fault: every fault of this
        // interpreter then finds its type stored, and none makes one.
        if (make_interpreter_fault_type() < 0) return PendingError::fetch();
        for (PyMethodDef& def : g_methods) {
          Result<Done> r = add_function(module, &def);
          if (!r) return r;
        }
        return Done{};
      },
      &done);
  return ok ? 0 : -1;
}

#if !FQ_STABLE_ABI
// Slots for PyModuleDef_Init, in the form this interpreter reads. The
// stable ABI for free-threaded interpreters has no PyModuleDef (its
// object header is opaque): that build is imported through the export
// hook alone.
PyModuleDef_Slot g_init_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&module_exec)},
#ifdef Py_mod_gil
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT, "fernquartz", "", 0, nullptr, g_init_slots, nullptr, nullptr, nullptr,
};
#endif

}  // namespace

#if FQ_STABLE_ABI
namespace compat {

InterpreterKind g_kind{};

// What the interpreter is, not whether its GIL is on at the moment (a
// free-threaded one may have it enabled): its build's ABI flags, which
// hold "t" on free-threaded builds. A test build can claim a free-threaded
// interpreter, to run the holding path where no such interpreter exists.
int note_interpreter_kind() {
#ifdef FQ_TEST_CLAIM_FREE_THREADED
  const bool ft = true;
#else
  PyObject* flags = PySys_GetAttrString("abiflags");
  if (!flags) return -1;
  Py_ssize_t n = 0;
  const char* s = PyUnicode_Check(flags) ? PyUnicode_AsUTF8AndSize(flags, &n) : nullptr;
  const bool ft = s && std::memchr(s, 't', static_cast<std::size_t>(n));
  Py_DECREF(flags);
  if (!s) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "sys.abiflags is not a str");
    return -1;
  }
#endif
  auto get = reinterpret_cast<getbufferproc>(PyType_GetSlot(&PyByteArray_Type, Py_bf_getbuffer));
  auto release = reinterpret_cast<releasebufferproc>(PyType_GetSlot(&PyByteArray_Type, Py_bf_releasebuffer));
  if (!get || !release) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "bytearray has no buffer slots");
    return -1;
  }
  // Every interpreter of the process writes the same values; calls only
  // run after an exec has written them.
  __atomic_store_n(&g_kind.true_object, Py_True, __ATOMIC_RELAXED);
  __atomic_store_n(&g_kind.false_object, Py_False, __ATOMIC_RELAXED);
  __atomic_store_n(&g_kind.none_object, Py_None, __ATOMIC_RELAXED);
  __atomic_store_n(&g_kind.bytearray_getbuffer, get, __ATOMIC_RELAXED);
  __atomic_store_n(&g_kind.bytearray_releasebuffer, release, __ATOMIC_RELAXED);
  __atomic_store_n(&g_kind.free_threaded, ft, __ATOMIC_RELEASE);
  return 0;
}

}  // namespace compat
#endif

// The 16-byte slot records and the 12-byte ABI record handed out by the
// export hook, for interpreters that import through PyModExport_*.
// Headers before 3.15 do not define these records, so the layout is ours:
// 16-bit id, 16-bit flags, 32 reserved bits, 64-bit value.
struct ModuleSlotRecord {
  std::uint16_t id;
  std::uint16_t flags;
  std::uint32_t reserved;
  union {
    const void* pointer;
    std::int64_t integer;
  } value;
};
static_assert(sizeof(ModuleSlotRecord) == 16);

struct ModuleAbiRecord {
  std::uint8_t major;
  std::uint8_t minor;
  std::uint16_t flags;
  std::uint32_t build_version;
  std::uint32_t abi_version;
};
static_assert(sizeof(ModuleAbiRecord) == 12);

#if defined(PySlot_STATIC) && defined(Py_mod_abi)
// 3.15 headers define the records: the array is built with their names,
// and their layout must be ours.
static_assert(sizeof(PySlot) == sizeof(ModuleSlotRecord) &&
              offsetof(PySlot, sl_ptr) == offsetof(ModuleSlotRecord, value));
static_assert(sizeof(PyABIInfo) == sizeof(ModuleAbiRecord));
namespace slot_ids {
constexpr std::uint16_t exec = Py_mod_exec;
constexpr std::uint16_t abi = Py_mod_abi;
constexpr std::uint16_t gil = Py_mod_gil;
constexpr std::uint16_t name = Py_mod_name;
constexpr std::uint16_t doc = Py_mod_doc;
}  // namespace slot_ids
namespace slot_flags {
constexpr std::uint16_t static_data = PySlot_STATIC;
constexpr std::uint16_t integer = PySlot_INTPTR;
}  // namespace slot_flags
#else
namespace slot_ids {
constexpr std::uint16_t exec = 0x55;
constexpr std::uint16_t abi = 0x6d;
constexpr std::uint16_t gil = 0x57;
constexpr std::uint16_t name = 0x64;
constexpr std::uint16_t doc = 0x65;
}  // namespace slot_ids
namespace slot_flags {
constexpr std::uint16_t static_data = 0x2;
constexpr std::uint16_t integer = 0x4;
}  // namespace slot_flags
#endif
// Says what this build really is: the stable ABI for both kinds of
// interpreter (0x0007) in the abi3t build; else the free-threaded ABI
// (0x0004) only when built against a free-threaded interpreter, and the
// GIL ABI (0x0002) otherwise.
#if FQ_STABLE_ABI
constexpr std::uint16_t kAbiFlags = PyABIInfo_STABLE | PyABIInfo_FREETHREADING_AGNOSTIC;
#elif defined(PyABIInfo_FREETHREADED) && defined(Py_GIL_DISABLED)
constexpr std::uint16_t kAbiFlags = PyABIInfo_FREETHREADED;
#elif defined(PyABIInfo_GIL)
constexpr std::uint16_t kAbiFlags = PyABIInfo_GIL;
#elif defined(Py_GIL_DISABLED)
constexpr std::uint16_t kAbiFlags = 0x0004;
#else
constexpr std::uint16_t kAbiFlags = 0x0002;
#endif

// The stable build names the ABI version it targets, which the interpreter
// checks; the others leave both versions unchecked.
#if FQ_STABLE_ABI
constexpr std::uint32_t kAbiVersion = Py_TARGET_ABI3T;
#else
constexpr std::uint32_t kAbiVersion = 0;
#endif
constexpr ModuleAbiRecord g_abi_record = {1, 0, kAbiFlags, 0, kAbiVersion};

constexpr char g_module_name[] = "fernquartz";
constexpr char g_module_doc[] = "";

const ModuleSlotRecord g_export_slots[] = {
    {slot_ids::exec, 0, 0, {reinterpret_cast<const void*>(&module_exec)}},
    {slot_ids::abi, slot_flags::static_data, 0, {&g_abi_record}},
    {slot_ids::gil, slot_flags::integer, 0, {.integer = 1}},
    {slot_ids::name, slot_flags::static_data, 0, {g_module_name}},
    {slot_ids::doc, slot_flags::static_data, 0, {g_module_doc}},
    {0, 0, 0, {nullptr}},
};

}  // namespace fq

extern "C" {

#if !FQ_STABLE_ABI
__attribute__((visibility("default"))) PyObject* PyInit_fernquartz(void) { return PyModuleDef_Init(&fq::g_module_def); }
#endif

__attribute__((visibility("default"))) const fq::ModuleSlotRecord* PyModExport_fernquartz(void) {
  return fq::g_export_slots;
}
}
