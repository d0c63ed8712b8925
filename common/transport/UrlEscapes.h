// The percent escapes of the query strings the client builds by hand.
#pragma once

#include "common/foundation/MemoryBuffer.h"

#include <wx/string.h>

#include <string>

// UrlEncodeBytes of the text's UTF-8 bytes.
wxString UrlEncode(const wxString& text);
// Letters, digits and $ _ . ! * ' ( ) , stay; every other byte becomes "%"
// and two lower-case hex digits ("-", "~", space and "+" among them).
wxString UrlEncodeBytes(const void* bytes, size_t count);
wxString UrlEncodeBytes(const MemoryBuffer& bytes);
// Appends "%" and the byte's two lower-case hex digits.
void AppendPercentEscape(wxString& text, unsigned char byte);
// "+" becomes a space and "%" with two hex digits (either case) that byte;
// a "%" without two hex digits after it stays; characters above 255 are
// dropped, every other one becomes its low byte.
std::string UrlDecode(const wxString& text);
