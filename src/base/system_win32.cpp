/*
 * Converts text between UTF-8 and UTF-16 by measuring first and then filling a string of that
 * size, and builds error texts by passing the system's wide message through the same conversion.
 */
#include "base/system_win32.hpp"

namespace korvaset::win32 {

std::wstring to_wide(std::string_view utf8) {
  // A length of zero is an error to the API, so empty text never reaches it.
  if (utf8.empty()) return {};
  // Without MB_ERR_INVALID_CHARS the conversion replaces ill-formed bytes with U+FFFD.
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string from_wide(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  // Lone surrogates become U+FFFD (WideCharToMultiByte does so since Vista).
  const int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()),
                                    nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

std::string system_message(DWORD code) {
  wchar_t* buffer = nullptr;
  // With ALLOCATE_BUFFER the system stores a pointer through this argument, hence the cast, and
  // LocalFree must release it. IGNORE_INSERTS leaves placeholders such as %1 alone, as no
  // arguments are supplied.
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text = n && buffer ? std::wstring(buffer, n) : std::wstring();
  if (buffer) LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' '))
    text.pop_back();
  std::string message = from_wide(text);
  // An unknown code has no text, so 9999999 would give "system error (os error 9999999)".
  if (message.empty()) message = "system error";
  return message + " (os error " + std::to_string(code) + ")";
}

}  // namespace korvaset::win32
