// Helpers of the WebView2 conformance check: where a virtual method sits in its vtable, whether
// two parameter lists are the same once our declarations are mapped onto the SDK's, and a
// report that names the first mismatch. The checks themselves are generated (abi_check_gen.py).
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <type_traits>

namespace abi_check {

// Maps a type of our declarations onto the SDK type of the same name; the generated file adds
// one specialisation per interface, enumeration and structure we declare.
template <typename T>
struct sdk {
  using type = T;
};
template <typename T>
struct sdk<T*> {
  using type = typename sdk<T>::type*;
};
template <typename T>
struct sdk<const T> {
  using type = const typename sdk<T>::type;
};
template <typename T>
using sdk_t = typename sdk<T>::type;

// g++ on Windows follows the Itanium C++ ABI: a pointer to a virtual member function holds one
// plus the byte offset of its slot in the vtable.
template <typename Member>
long slot_of(Member member) {
  struct Representation {
    std::ptrdiff_t ptr, adjustment;
  };
  static_assert(sizeof(Member) == sizeof(Representation));
  Representation r;
  std::memcpy(&r, &member, sizeof r);
  if ((r.ptr & 1) == 0) return -1;  // not a virtual function
  return static_cast<long>((r.ptr - 1) / static_cast<std::ptrdiff_t>(sizeof(void*)));
}

// 0 when the parameter lists agree; else the 1-based position of the first that differs, or
// -1 when return types or parameter counts differ.
template <typename R, typename... A, typename S, typename... B>
int first_different_parameter(R (*)(A...), S (*)(B...)) {
  if constexpr (!std::is_same_v<R, S> || sizeof...(A) != sizeof...(B)) {
    return -1;
  } else {
    const bool same[] = {true, std::is_same_v<sdk_t<A>, B>...};
    for (std::size_t i = 1; i < sizeof(same); ++i)
      if (!same[i]) return static_cast<int>(i);
    return 0;
  }
}
template <typename R, typename C, typename... A, typename S, typename D, typename... B>
int first_different_parameter(R (C::*)(A...), S (D::*)(B...)) {
  return first_different_parameter(static_cast<R (*)(A...)>(nullptr),
                                   static_cast<S (*)(B...)>(nullptr));
}

struct Report {
  int checked = 0;
  std::string first_mismatch;

  void fail(const std::string& what) {
    if (first_mismatch.empty()) first_mismatch = what;
    std::printf("MISMATCH %s\n", what.c_str());
  }
  void expect(bool ok, const std::string& what) {
    ++checked;
    if (!ok) fail(what);
  }

  // `ours` and `theirs` name the same method of the same interface.
  template <typename Ours, typename Theirs>
  void method(const char* name, Ours ours, Theirs theirs, bool placeholder) {
    ++checked;
    if constexpr (std::is_same_v<Theirs, std::nullptr_t>) {
      fail(std::string(name) + ": the SDK has no such method");
    } else {
      const long mine = slot_of(ours), sdk_slot = slot_of(theirs);
      if (mine != sdk_slot) {
        fail(std::string(name) + ": vtable slot " + std::to_string(mine) + ", the SDK has " +
             std::to_string(sdk_slot));
      } else if (!placeholder) {
        const int p = first_different_parameter(ours, theirs);
        if (p < 0) fail(std::string(name) + ": return type or parameter count differs");
        if (p > 0) fail(std::string(name) + ": parameter " + std::to_string(p) + " differs");
      }
    }
  }

  int finish() const {
    if (first_mismatch.empty()) {
      std::printf("OK %d checks\n", checked);
      return 0;
    }
    std::printf("FIRST MISMATCH %s\n", first_mismatch.c_str());
    return 1;
  }
};

}  // namespace abi_check
