// Binding messages and the integer and bool conversions. Everything here
// but the successful keyword path is cold: error texts are built only when
// a call has already failed.
#include "module/binding.h"

#include <climits>
#include <cstring>

#include "runtime/text.h"

namespace fq {

namespace {

Text fname(const CallSignature& sig) { return Text(sig.name) + "()"; }

// Gives the fixed count when every parameter is required, else the range: with required 3, nparams
// 4 and nargs 5 the text reads "takes from 3 to 4 positional arguments but 5 were given". nargs
// counts positional arguments only.
[[gnu::cold, gnu::noinline]] PendingError too_many(const CallSignature& sig, Py_ssize_t nargs) {
  Text s = fname(sig) + " takes ";
  if (sig.required == sig.nparams) {
    s += decimal(static_cast<std::size_t>(sig.nparams));
  } else {
    s += "from " + decimal(static_cast<std::size_t>(sig.required)) + " to " +
         decimal(static_cast<std::size_t>(sig.nparams));
  }
  s += " positional arguments but " + decimal(static_cast<std::size_t>(nargs)) + (nargs == 1 ? " was" : " were") +
       " given";
  return PendingError::type_text(std::move(s));
}

// Formats the name from the str object itself, since it may have no UTF-8 form to append to a
// Text. If building the message or the exception fails, that newer error is reported instead.
[[gnu::cold, gnu::noinline]] PendingError unexpected_keyword(const CallSignature& sig, PyObject* kw) {
  PyObject* text = PyUnicode_FromFormat("%s() got an unexpected keyword argument '%S'", sig.name, kw);
  if (!text) return PendingError::fetch();
  PyObject* exc = compat::call_one_arg(PyExc_TypeError, text);
  Py_DECREF(text);
  if (!exc) return PendingError::fetch();
  return PendingError::ready(exc);
}

[[gnu::cold, gnu::noinline]] PendingError multiple_values(const CallSignature& sig, const char* param) {
  return PendingError::type_text(fname(sig) + " got multiple values for argument '" + param + "'");
}

// Looks only at the first sig.required slots, so an omitted optional parameter is never listed.
// names holds kMaxParams entries, which required must not exceed.
[[gnu::cold, gnu::noinline]] PendingError missing(const CallSignature& sig, PyObject** slots) {
  const char* names[kMaxParams];
  int m = 0;
  for (int i = 0; i < sig.required; ++i)
    if (!slots[i]) names[m++] = sig.params[i].name;
  Text list;
  for (int i = 0; i < m; ++i) {
    // Two names give 'a' and 'b'; three give 'a', 'b', and 'c'.
    if (i > 0) list += (m == 2) ? " and " : (i == m - 1 ? ", and " : ", ");
    list += Text("'") + names[i] + "'";
  }
  return PendingError::type_text(fname(sig) + " missing " + decimal(static_cast<std::size_t>(m)) +
                                 " required positional " + (m == 1 ? "argument" : "arguments") + ": " + list);
}

}  // namespace

Result<Done> bind_arguments(const CallSignature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                            PyObject** slots) {
  const int n = sig.nparams;
  // Slots past the positional arguments must start null: the duplicate and missing checks below
  // read null as not given. Surplus arguments are not stored, so this stays within N slots even
  // before the count is checked.
  for (int i = 0; i < n; ++i) slots[i] = i < nargs ? args[i] : nullptr;
  if (nargs > n) return too_many(sig, nargs);
  if (kwnames) {
    Py_ssize_t nkw = compat::tuple_size(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      PyObject* kw = compat::tuple_item(kwnames, k);
      Py_ssize_t len = 0;
      const char* u = PyUnicode_AsUTF8AndSize(kw, &len);
      // A str with a lone surrogate has no UTF-8 form and so can match no parameter; the encoding
      // error is cleared so that the caller sees the TypeError instead.
      if (!u) {
        PyErr_Clear();
        return unexpected_keyword(sig, kw);
      }
      int found = -1;
      for (int i = 0; i < n; ++i) {
        const Param& p = sig.params[i];
        // The length test comes first, so memcmp never reads past the shorter name.
        if (p.length == len && std::memcmp(p.name, u, static_cast<std::size_t>(len)) == 0) {
          found = i;
          break;
        }
      }
      if (found < 0) return unexpected_keyword(sig, kw);
      // The slot may have been filled by a positional argument or by an earlier keyword.
      if (slots[found]) return multiple_values(sig, sig.params[found].name);
      // Keyword values follow the positional ones in args, in kwnames order: with nargs 2, the
      // second keyword (k = 1) has its value at args[3].
      slots[found] = args[nargs + k];
    }
  }
  // With at least R positional arguments every required slot is already filled. Otherwise only
  // slots from nargs on can still be null, as keywords may have filled some of them.
  if (nargs < sig.required) {
    for (int i = static_cast<int>(nargs); i < sig.required; ++i)
      if (!slots[i]) return missing(sig, slots);
  }
  return Done{};
}

bool mismatch(PyObject* o, const char* expected, const char* name, Failure& failed) {
  failed.set(PendingError::type_mismatch(o, expected).with_argument_note(name));
  return false;
}

bool fetched(const char* name, Failure& failed) {
  failed.set(PendingError::fetch().with_argument_note(name));
  return false;
}

// Called only with v outside the int32 range, so a v that is not below INT32_MIN is above
// INT32_MAX: 2147483648 is reported as too large.
bool int32_range(long v, const char* name, Failure& failed) {
  failed.set(PendingError::overflow(v < INT32_MIN ? "number too small to fit in target type"
                                                  : "number too large to fit in target type")
                 .with_argument_note(name));
  return false;
}

namespace {

// numpy.bool_ (numpy 1.x) and numpy.bool (numpy 2.x), recognised by the
// type's module and name so that numpy need not be imported here.
bool is_numpy_bool_type(PyTypeObject* t) {
  PyObject* mod = compat::type_module_name(t);
  bool match = false;
  if (mod && PyUnicode_Check(mod) && compat::unicode_equal_utf8(mod, "numpy", 5)) {
    PyObject* nm = compat::type_name(t);
    if (nm && PyUnicode_Check(nm))
      match = compat::unicode_equal_utf8(nm, "bool_", 5) || compat::unicode_equal_utf8(nm, "bool", 4);
    Py_XDECREF(nm);
  }
  Py_XDECREF(mod);
  // A failed lookup counts as no match, and its exception must not stay set behind the caller's
  // own error.
  PyErr_Clear();
  return match;
}

}  // namespace

namespace {

// The numpy path's own failures.
Result<bool> numpy_bool(PyObject* o, PyTypeObject* t) {
  // The slot is called directly and answers 0 or 1, or a negative value with an exception set,
  // which is then fetched.
  if (inquiry nb_bool = compat::type_nb_bool(t)) {
    int r = nb_bool(o);
    if (r == 0) return false;
    if (r == 1) return true;
    return PendingError::fetch();
  }
  PyObject* tstr = PyObject_Str(reinterpret_cast<PyObject*>(t));
  if (!tstr) return PendingError::fetch();
  PyObject* text = PyUnicode_FromFormat("object of type '%U' does not define a '__bool__' conversion", tstr);
  Py_DECREF(tstr);
  if (!text) return PendingError::fetch();
  PyObject* exc = compat::call_one_arg(PyExc_TypeError, text);
  Py_DECREF(text);
  if (!exc) return PendingError::fetch();
  return PendingError::ready(exc);
}

}  // namespace

// Accepts only bool and numpy's bool type: truthiness is not consulted for other objects, so the
// int 1 is refused as a type mismatch.
bool to_bool_slow(PyObject* o, const char* name, BoolArg& out, Failure& failed) {
  PyTypeObject* t = Py_TYPE(o);
  if (t == &PyBool_Type) {
    out = {o == Py_True};
    return true;
  }
  if (is_numpy_bool_type(t)) {
    Result<bool> r = numpy_bool(o, t);
    if (r) {
      out = {*r};
      return true;
    }
    failed.set(r.take_error().with_argument_note(name));
    return false;
  }
  return mismatch(o, "bool", name, failed);
}

}  // namespace fq
