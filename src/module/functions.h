// The Python-visible functions: one catalogue, in registration order, from
// which the method records, the call signatures and the entries are made.
// Each body receives its arguments converted to their kinds and returns a
// new reference or a PendingError.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "module/boundary.h"

namespace fq {

Result<PyObject*> body_kdf(BytesArg auth_key, BytesArg msg_key, BoolArg outgoing);
Result<PyObject*> body_ige_encrypt(BytesArg data, BytesArg key, BytesArg iv);
Result<PyObject*> body_ige_decrypt(BytesArg data, BytesArg key, BytesArg iv);
Result<PyObject*> body_ctr(BytesArg src, BytesArg key, ByteArrayArg iv, ByteArrayArg state);
Result<PyObject*> body_ctr_inplace(ByteArrayArg data, BytesArg key, ByteArrayArg iv, ByteArrayArg state);
Result<PyObject*> body_ctr_batch(BytesArg data_flat, ByteArrayArg sizes, BytesArg key, ByteArrayArg ivs,
                                 ByteArrayArg states);
Result<PyObject*> body_pack_message(Int64Arg msg_id, Int32Arg seq_no, BytesArg body, Int64Arg salt, BytesArg session_id,
                                    BytesArg auth_key, BytesArg auth_key_id);
Result<PyObject*> body_unpack_message(BytesArg packed, BytesArg session_id, BytesArg auth_key, BytesArg auth_key_id,
                                      BoolArg incoming);

namespace catalogue {

constexpr Param param(const char* name, Kind kind) {
  return {name, static_cast<std::uint8_t>(std::string_view(name).size()), kind};
}
constexpr Param bytes(const char* name) { return param(name, Kind::bytes); }
constexpr Param bytearray(const char* name) { return param(name, Kind::bytearray); }
constexpr Param int64(const char* name) { return param(name, Kind::int64); }
constexpr Param int32(const char* name) { return param(name, Kind::int32); }
constexpr Param boolean(const char* name) { return param(name, Kind::boolean); }
constexpr Param boolean(const char* name, bool default_value) {
  Param p = param(name, Kind::boolean);
  p.optional = true;
  p.default_value = default_value;
  return p;
}

template <class... P>
constexpr std::array<Param, sizeof...(P)> params(P... p) {
  return {p...};
}

// One function: its name, its parameters, how many of them are required,
// its body and the docstring after the text-signature block (which is made
// from the name and the parameters).
template <class B, std::size_t N>
struct Function {
  const char* name;
  std::array<Param, N> params;
  std::uint8_t required;
  B body;
  const char* doc;

  static constexpr std::size_t nparams = N;
  constexpr CallSignature signature() const { return {name, params.data(), static_cast<std::uint8_t>(N), required}; }
};

template <std::size_t N, class B>
constexpr Function<B, N> function(const char* name, std::array<Param, N> p, std::uint8_t required, B body,
                                  const char* doc = "") {
  return {name, p, required, body, doc};
}

inline constexpr auto kData = params(bytes("data"), bytes("key"), bytes("iv"));
inline constexpr auto kCtr = params(bytes("src"), bytes("key"), bytearray("iv"), bytearray("state"));
inline constexpr auto kCtrInplace = params(bytearray("data"), bytes("key"), bytearray("iv"), bytearray("state"));
inline constexpr auto kCtrBatch = params(bytes("data_flat"), bytearray("sizes"), bytes("key"), bytearray("ivs"),
                                         bytearray("states"));

}  // namespace catalogue

// In registration order.
inline constexpr auto kCatalogue = std::tuple{
    catalogue::function("ige256_encrypt", catalogue::kData, 3, &body_ige_encrypt),
    catalogue::function("ige256_decrypt", catalogue::kData, 3, &body_ige_decrypt),
    catalogue::function("ctr256_encrypt", catalogue::kCtr, 4, &body_ctr),
    catalogue::function("ctr256_decrypt", catalogue::kCtr, 4, &body_ctr),
    catalogue::function("ctr256_encrypt_inplace", catalogue::kCtrInplace, 4, &body_ctr_inplace,
                        "In-place CTR encrypt: copies data out, processes, writes back.\n"
                        "Saves one allocation vs the returning version."),
    catalogue::function("ctr256_decrypt_inplace", catalogue::kCtrInplace, 4, &body_ctr_inplace),
    catalogue::function("ctr256_encrypt_batch", catalogue::kCtrBatch, 5, &body_ctr_batch,
                        "Batch CTR encrypt: all data passed as a single flat buffer with sizes list.\n"
                        "Eliminates per-item Python list indexing (O(1) Python calls regardless of batch size)."),
    catalogue::function("ctr256_decrypt_batch", catalogue::kCtrBatch, 5, &body_ctr_batch),
    catalogue::function(
        "kdf",
        catalogue::params(catalogue::bytes("auth_key"), catalogue::bytes("msg_key"), catalogue::boolean("outgoing")), 3,
        &body_kdf),
    catalogue::function(
        "pack_message",
        catalogue::params(catalogue::int64("msg_id"), catalogue::int32("seq_no"), catalogue::bytes("body"),
                          catalogue::int64("salt"), catalogue::bytes("session_id"), catalogue::bytes("auth_key"),
                          catalogue::bytes("auth_key_id")),
        7, &body_pack_message),
    catalogue::function(
        "unpack_message",
        catalogue::params(catalogue::bytes("packed"), catalogue::bytes("session_id"), catalogue::bytes("auth_key"),
                          catalogue::bytes("auth_key_id"), catalogue::boolean("incoming", true)),
        4, &body_unpack_message),
};

inline constexpr std::size_t kFunctionCount = std::tuple_size_v<decltype(kCatalogue)>;

template <std::size_t I>
inline constexpr const auto& kFunction = std::get<I>(kCatalogue);

template <std::size_t I>
inline constexpr CallSignature kSignature = kFunction<I>.signature();

namespace catalogue {

// What each row must hold: the first R parameters required and the rest
// optional, and a body taking exactly the kinds of its parameters.
template <std::size_t I, std::size_t... J>
constexpr bool row_is_consistent(std::index_sequence<J...>) {
  constexpr auto& f = kFunction<I>;
  using Expected = Result<PyObject*> (*)(ArgOf<f.params[J].kind>...);
  static_assert(std::is_same_v<decltype(f.body), Expected>, "a body's parameters differ from its row's kinds");
  return f.required <= f.nparams && f.nparams <= kMaxParams && ((f.params[J].optional == (J >= f.required)) && ...);
}

template <std::size_t... I>
constexpr bool catalogue_is_consistent(std::index_sequence<I...>) {
  return (row_is_consistent<I>(std::make_index_sequence<kFunction<I>.nparams>{}) && ...);
}
static_assert(catalogue_is_consistent(std::make_index_sequence<kFunctionCount>{}));

// The converted arguments of one call, left uninitialised until each is
// converted (the body runs only when all were).
template <std::size_t J, class T>
struct ArgSlot {
  T value;
};
template <class Seq, class... T>
struct Args;
template <std::size_t... J, class... T>
struct Args<std::index_sequence<J...>, T...> : ArgSlot<J, T>... {};

template <std::size_t J, class T>
T& arg(ArgSlot<J, T>& s) noexcept {
  return s.value;
}

}  // namespace catalogue

// Converts slots[0..N) to their parameters' kinds, in parameter order,
// stopping at the first failure, then runs the body with the arguments.
template <std::size_t I, std::size_t... J>
[[gnu::always_inline]] inline Result<PyObject*> convert_and_run(PyObject* const* slots, std::index_sequence<J...> seq) {
  constexpr auto& f = kFunction<I>;
  catalogue::Args<decltype(seq), ArgOf<f.params[J].kind>...> a;
  Failure failed;
  if (!(convert_argument<f.params[J].kind, f.params[J].optional, f.params[J].default_value>(
            slots[J], f.params[J].name, catalogue::arg<J>(a), failed) &&
        ...)) [[unlikely]]
    return failed.take();
  return f.body(catalogue::arg<J>(a)...);
}

// The entry of function I's method record. A call with exactly N
// positional arguments and no keywords converts straight from the
// argument vector; any other is bound to slots first.
template <std::size_t I>
PyObject* entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_boundary([&]() -> Result<PyObject*> {
    PyObject* slots[kMaxParams];
    PyObject* const* in = args;
    if (kwnames != nullptr || nargs != static_cast<Py_ssize_t>(kFunction<I>.nparams)) [[unlikely]] {
      Result<Done> b = bind_arguments(kSignature<I>, args, nargs, kwnames, slots);
      if (!b) return b.take_error();
      in = slots;
    }
    return convert_and_run<I>(in, std::make_index_sequence<kFunction<I>.nparams>{});
  });
}

}  // namespace fq
