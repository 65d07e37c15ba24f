// Kind-1 object names as the device lists them ("label@<len><id>@OneApp@n@m"):
// any bytes as a name.
#include <string>

#include "FuzzSupport.h"
#include "device/AttrImage.h"

using fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string listed(reinterpret_cast<const char*>(data), size);
    std::optional<OneAppName> n = ParseOneAppName(listed);
    std::string multi = OneAppMultiString(listed);
    Check(multi.size() == listed.size() + 1 && multi.back() == '\0' && multi.find('@') == std::string::npos,
          "the SKF form of a name");
    if (!n)
        return 0;
    Check(n->first <= 9 && n->second <= 9, "numbers beyond one digit");
    Check(n->label.find('@') == std::string::npos && n->id.size() < 31, "fields out of their bounds");
    for (char c : n->id)
        Check(c >= 0x20 && c <= 0x7E, "an identifier byte outside printable text");
    // A listed name never holds a zero byte: for those, what was taken must
    // be what the module itself writes.
    if (listed.find('\0') != std::string::npos)
        return 0;
    std::string again = n->label + "@";
    if (!n->id.empty())
        again += static_cast<char>(n->id.size()) + n->id;
    again += "@OneApp@" + std::to_string(n->first) + "@" + std::to_string(n->second);
    Check(again == listed, "a name taken does not read back the same");
    std::string made = OneAppObjectName(n->label, n->id, OneAppNumbers(n->first, n->second));
    Check(made.compare(0, multi.size(), multi) == 0, "the name as made differs from the listed one");
    return 0;
}
